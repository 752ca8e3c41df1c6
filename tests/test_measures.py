"""Correlation measures pinned to reference values on small fixed samples."""
import pytest

from vaxo.measures import pointbiserial, rankbiserial, cramersv, spearmans, pearsons, epsilonSquare

mtcars_mpg = [
    21.0, 21.0, 22.8, 21.4, 18.7, 18.1, 14.3, 24.4, 22.8, 19.2, 17.8, 16.4, 17.3, 15.2, 10.4,
    10.4, 14.7, 32.4, 30.4, 33.9, 21.5, 15.5, 15.2, 13.3, 19.2, 27.3, 26.0, 30.4, 15.8, 19.7,
    15.0, 21.4,
]
mtcars_wt = [
    2.62, 2.875, 2.32, 3.215, 3.44, 3.46, 3.57, 3.19, 3.15, 3.44, 3.44, 4.07, 3.73, 3.78, 5.25,
    5.424, 5.345, 2.2, 1.615, 1.835, 2.465, 3.52, 3.435, 3.84, 3.845, 1.935, 2.14, 1.513, 3.17,
    2.77, 3.57, 2.78,
]
mtcars_am = [
    1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1,
    1, 1,
]
mtcars_am_sym = ["A" if am == 1 else "B" for am in mtcars_am]
species = ["Species1"] * 16 + ["Species2"] * 16
color = (["blue"] * 3 + ["green"]) * 4 + (["green"] * 3 + ["blue"]) * 4


def test_pearsons():
    assert pearsons(mtcars_mpg, mtcars_wt).value == pytest.approx(-0.8676593765172279)


def test_spearmans():
    assert spearmans(mtcars_mpg, mtcars_wt).value == pytest.approx(-0.8864220332702978)


def test_cramerv():
    assert cramersv(species, color).value == pytest.approx(0.5)


def test_pointbiserial():
    x = [0, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0]
    y = [10, 18, 12, 14, 10, 22, 25, 15, 19, 18, 10]
    assert pointbiserial(x, y).value == pytest.approx(0.5847499475466433)


def test_rankbiserial():
    assert abs(rankbiserial(mtcars_am, mtcars_mpg).value) == pytest.approx(0.6599190283400809)


def test_rankbiserial_symbolic():
    assert abs(rankbiserial(mtcars_am_sym, mtcars_mpg).value) == pytest.approx(
        0.6599190283400809
    )


def test_epsilonsquared():
    y = [1, 3, 5, 7, 9, 2, 4, 6, 8, 10]
    x = [1, 1, 1, 1, 1, 2, 2, 2, 2, 2]
    assert abs(epsilonSquare(x, y).value) == pytest.approx(0.030303030303030373)
