import threading

import pytest

import Veltrane as V


@pytest.fixture
def singleton_cls():
    class Service(V.Singleton):
        pass

    yield Service
    V.SingletonMeta.clear_instance(Service)


def test_metaclass_shape():
    assert issubclass(V.SingletonMeta, type)
    assert type(V.Singleton) is V.SingletonMeta
    assert V.Singleton.__bases__ == (object,)
    assert V.SingletonMeta.__doc__ == "Thread-safe singleton metaclass"
    assert V.Singleton.__doc__ == "Base singleton class - inherit from this"
    assert V.SingletonMeta.clear_instance.__doc__ == "Clear singleton instance (useful for testing)"
    assert isinstance(V.SingletonMeta.__dict__["_lock"], type(threading.Lock()))


def test_one_instance_and_messages(singleton_cls, capsys):
    assert V.SingletonMeta.get_instance(singleton_cls) is None
    a = singleton_cls(1, key="x")
    b = singleton_cls(2)
    assert a is b and V.SingletonMeta.get_instance(singleton_cls) is a
    assert capsys.readouterr().out == f"[===] Creating NEW Service instance (id: {id(a)})\n"
    a.__init__()
    assert capsys.readouterr().out == f"[===] Reusing existing Service instance (id: {id(a)})\n"


def test_clear_and_subclasses(singleton_cls, capsys):
    a = singleton_cls()
    V.SingletonMeta.clear_instance(singleton_cls)
    V.SingletonMeta.clear_instance(singleton_cls)  # no entry: nothing happens
    b = singleton_cls()
    assert b is not a

    class Child(singleton_cls):
        pass

    try:
        assert Child() is not b
    finally:
        V.SingletonMeta.clear_instance(Child)
    assert capsys.readouterr().out.count("Creating NEW") == 3


def test_failing_constructor_stores_nothing():
    attempts = []

    class Flaky(metaclass=V.SingletonMeta):
        def __init__(self):
            attempts.append(1)
            if len(attempts) == 1:
                raise RuntimeError("first try fails")

    with pytest.raises(RuntimeError):
        Flaky()
    assert V.SingletonMeta.get_instance(Flaky) is None
    assert not V.SingletonMeta._lock.locked()
    obj = Flaky()
    assert Flaky() is obj and len(attempts) == 2
    V.SingletonMeta.clear_instance(Flaky)


def test_concurrent_first_construction_creates_one_instance(capsys):
    made = []
    barrier = threading.Barrier(8)

    class Slow(metaclass=V.SingletonMeta):
        def __init__(self):
            made.append(self)

    results = []

    def worker():
        barrier.wait()
        results.append(Slow())

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(made) == 1 and all(r is made[0] for r in results) and len(results) == 8
    V.SingletonMeta.clear_instance(Slow)
