"""Shared fixtures of the model tests: the module, kernel switches and numpy
reference computations of the geometry scores."""
from types import SimpleNamespace

import numpy as np
import pytest

import Veltrane


@pytest.fixture
def vt():
    return Veltrane


@pytest.fixture
def no_kernels(monkeypatch):
    """Force the numpy paths whatever the optional kernel module is."""
    monkeypatch.setattr(Veltrane, "_OPT_AVAILABLE", False, raising=False)


@pytest.fixture
def fake_kernels(monkeypatch):
    """Turn the kernel flag on and install recording stand-ins for the kernels."""
    calls = []

    def make(name, result):
        def kernel(arg):
            calls.append((name, arg))
            if isinstance(result, Exception):
                raise result
            return result

        monkeypatch.setattr(Veltrane, name, kernel, raising=False)

    monkeypatch.setattr(Veltrane, "_OPT_AVAILABLE", True, raising=False)
    make("optimized_softmax_2d", "softmax-kernel")
    make("optimized_anisotropy", 0.25)
    make("optimized_ame_encoder", 0.75)
    return SimpleNamespace(calls=calls, make=make)


# ---------------------------------------------------------------- references


def _block_gradient(x):
    return np.gradient(np.asarray(x[:10, :10]).flatten())


def gws_anisotropy(x):
    try:
        gradient = np.gradient(x)
    except Exception:
        gradient = _block_gradient(x)
    val = [np.linalg.norm(g) for g in gradient]
    return np.std(val) / np.mean(val) + 1e-05


def gws_ame(x):
    X = np.asarray(x)
    try:
        gradient = np.gradient(X)
    except Exception:
        gradient = _block_gradient(X)
    mean_vector_mag = np.mean(np.linalg.norm(gradient, axis=-1))
    x_mag = np.mean(np.linalg.norm(X, axis=-1))
    return np.log1p(x_mag) * np.log1p(mean_vector_mag)


def gws_eigenvalue_encoder(x, ame, anisotropy):
    """The encoder's draws and spectrum, given the sample's two scores."""
    eps = 1e-05
    raw = np.asarray(x)
    amr = 1.0 / (1.0 + np.exp(-ame)) + eps
    mag = np.mean(np.linalg.norm(raw, axis=-1))
    if raw.ndim > 2:
        raw = raw.reshape(raw.shape[0], -1)
    noise = np.random.uniform(0, mag, size=raw.shape)
    X = np.vstack((raw, noise))
    if X.ndim == 2 and X.shape[1] == 1:
        X = np.hstack((raw, noise))
    cov = np.cov(X, rowvar=False)
    eig = np.linalg.eigvalsh(cov)
    eig = eig[np.argsort(eig)[::-1]]
    energy = np.cumsum(eig) / np.sum(eig)
    consistency = np.std(1.0 / (1.0 + np.exp(-energy)))
    k = int(np.searchsorted(energy, 0.9)) + 1
    trA = k / (1.0 - anisotropy) + eps
    trB = (0.5 + consistency) / (1.0 + trA**2)
    trC = (1 / 6 + amr) / (1.0 - trB**2) + eps
    if np.isnan(trC) or np.isinf(trC):
        trC = anisotropy * (trB**2 - 1.0) + eps
        if np.isnan(trC) or np.isinf(trC):
            trC = 1.0 - amr
    fp = np.random.uniform(min(trC, 0), max(trC, 0), size=X.shape)
    return k, fp, noise


def spectral_signature(x, noise, k=5):
    X = np.asarray(x, dtype=float)
    X = X.reshape(X.shape[0], -1)
    if X.shape[1] == 1:
        n = np.asarray(noise, dtype=float)
        if n.ndim == 1:
            n = n.reshape(-1, 1) if len(n) == X.shape[0] else np.tile(n.reshape(1, -1), (X.shape[0], 1))
        elif n.ndim > 2:
            n = n.reshape(n.shape[0], -1)
        rows = min(X.shape[0], n.shape[0])
        X = np.hstack((X[:rows], n[:rows]))
    if X.shape[0] < 2:
        return np.zeros(k)
    eig = np.sort(np.linalg.eigvalsh(np.cov(X, rowvar=False, ddof=1)))[::-1]
    s = eig.sum()
    if s <= 1e-08:
        return np.zeros(min(len(eig), k))
    return eig[:k] / (s + 1e-08)


def mlp_ame(x):
    X = np.asarray(x)
    if x.shape[1] == 1:
        x = x.T.flatten()
    try:
        gradient = np.gradient(x, axis=-1)
    except Exception:
        x = x.reshape(x.shape[0], -1)
        gradient = np.gradient(x, axis=-1, edge_order=1)
    grad_energy = np.mean(np.linalg.norm(gradient, axis=-1))
    x_mag = np.mean(np.linalg.norm(X, axis=-1))
    return np.log1p(x_mag) * np.log1p(grad_energy)


def mlp_anisotropy(x):
    try:
        gradient = np.gradient(x)
    except Exception:
        gradient = _block_gradient(x)
    val = [np.linalg.norm(g) for g in gradient]
    return np.std(val) + 1e-05 / np.mean(val) + 1e-05


@pytest.fixture
def ref():
    return SimpleNamespace(
        gws_anisotropy=gws_anisotropy,
        gws_ame=gws_ame,
        gws_eigenvalue_encoder=gws_eigenvalue_encoder,
        spectral_signature=spectral_signature,
        mlp_ame=mlp_ame,
        mlp_anisotropy=mlp_anisotropy,
    )
