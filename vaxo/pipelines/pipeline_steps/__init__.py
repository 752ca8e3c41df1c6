"""Building blocks shared by the scan pipelines' steps."""
