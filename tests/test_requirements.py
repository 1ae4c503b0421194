"""pyproject.toml lists the test requirements twice: as the `test` extra
('.[test]', which builds and installs the package along with them) and as the
`test` dependency group (`pip install --group test`, the README's test
command, which adds them beside a package already installed). Whichever way
someone sets up, the suite must get the same requirements."""

import tomllib


def test_extra_and_group_list_the_same_requirements(pytestconfig):
    with open(pytestconfig.rootpath / "pyproject.toml", "rb") as f:
        pyproject = tomllib.load(f)
    extra = pyproject["project"]["optional-dependencies"]["test"]
    group = pyproject["dependency-groups"]["test"]
    assert sorted(group) == sorted(extra)
