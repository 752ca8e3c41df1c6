"""The self-check suite of vaxo."""
