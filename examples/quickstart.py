"""A first look at vaxo."""
import vaxo
from vaxo import _native

print(f"vaxo {vaxo.__version__}, compiled core with {_native.hardware_threads()} threads")
