"""The reference arithmetic of dataset checksums, for checks that work them out by hand."""
import hashlib


def md5_number(text: str) -> int:
    """The MD5 of a row text's UTF-8 bytes, read as a big-endian 128-bit integer."""
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)
