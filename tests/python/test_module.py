import vek


def test_version():
    assert vek.__version__ == "0.0.6"
