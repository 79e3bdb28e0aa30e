import pytest


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Run the test in a temporary working directory (files the module writes land there)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
