"""The scan pipelines and the catalogue of their steps."""
