import pelmo
from pelmo import pelmo_rs


def test_module_doc():
    assert pelmo_rs.__doc__ == "The compiled module backing the `pelmo` package."


def test_package_reexports_module_names():
    for name in dir(pelmo_rs):
        if not name.startswith("__") and name != "_testing":
            assert getattr(pelmo, name) is getattr(pelmo_rs, name)


def test_package_keeps_the_probes_private():
    assert not hasattr(pelmo, "_testing")
    assert "_testing" not in pelmo.__all__
