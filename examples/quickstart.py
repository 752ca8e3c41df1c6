"""A first look at vaxo: the package, its compiled core and the adult census sample."""
import vaxo
from vaxo import _native

print(f"vaxo {vaxo.__version__}, compiled core with {_native.hardware_threads()} threads")

adult = vaxo.load_sample("adultdata")
rows, columns = adult.shape
missing = (adult == "?").sum()
print(f"adult census sample: {rows} rows, {columns} columns, target 'income'")
print("missing values ('?'): " + ", ".join(f"{name} {count}" for name, count in missing[missing > 0].items()))
rates = (adult["income"] == ">50K").groupby(adult["gender"]).mean()
print("share earning >50K: " + ", ".join(f"{group} {rate:.1%}" for group, rate in rates.items()))
