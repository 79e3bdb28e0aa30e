"""ThreadedMessageQueue: blocking and fire-and-forget publishing over worker threads."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from Veltrane import ThreadedMessageQueue


@pytest.fixture
def make_queue():
    """Builds queues and stops them at the end of the test."""
    made = []

    def make(**kwargs):
        q = ThreadedMessageQueue(**kwargs)
        made.append(q)
        return q

    yield make
    for q in made:
        # Idle workers notice a stop within their 1-s wait; rather than wait
        # for them here, leave them to end on their own.
        q.stop(0.0)


def wait_until(condition, timeout=2.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_construction_state(make_queue):
    q = make_queue(max_size=5, worker_threads=2)
    assert list(vars(q)) == [
        "queue", "results", "handlers", "_running", "_workers", "_worker_threads", "_stats", "_lock"]
    assert q.queue.maxsize == 5 and q._worker_threads == 2
    assert not hasattr(q, "_stop_event")
    assert q.get_stats() == {
        "messages_processed": 0,
        "messages_failed": 0,
        "active_workers": 0,
        "queue_size": 0,
        "workers": 0,
        "is_running": False,
    }


def test_publish_without_start_times_out_and_is_handled_later(make_queue, msg):
    q = make_queue(worker_threads=1)
    handled = []
    q.register_handler("t", lambda m: handled.append(m.id) or "result")
    t0 = time.monotonic()
    with pytest.raises(TimeoutError, match=r"^\[!\] Message m1 timed out$"):
        q.publish(msg(), 0.2)
    assert time.monotonic() - t0 >= 0.2
    assert q.get_stats()["messages_failed"] == 1
    q.start()
    assert wait_until(lambda: handled == ["m1"])
    stats = q.get_stats()
    assert (stats["messages_processed"], stats["messages_failed"]) == (0, 1)


@pytest.mark.parametrize("outcome", ["raises", "returns-error", "returns-none"])
def test_blocking_publish_outcomes(make_queue, msg, bus_log, outcome):
    q = make_queue(worker_threads=1)
    error = ValueError("boom")

    def handler(m):
        if outcome == "raises":
            raise error
        return error if outcome == "returns-error" else None

    q.register_handler("t", handler)
    q.start()
    if outcome == "returns-none":
        assert q.publish(msg(), 1.0) is None
        expected = (1, 0)
    else:
        with pytest.raises(ValueError) as info:
            q.publish(msg(), 1.0)
        assert info.value is error
        expected = (0, 2) if outcome == "raises" else (0, 1)
    stats = q.get_stats()
    assert (stats["messages_processed"], stats["messages_failed"]) == expected
    failed = ("ERROR", "[=] Worker 0 handler failed: boom")
    assert (failed in bus_log()) == (outcome == "raises")


def test_a_callback_that_raises_twice_is_a_worker_error(make_queue, msg, bus_log):
    q = make_queue(worker_threads=1)
    q.register_handler("t", lambda m: m.id)
    seen = []

    def bad_callback(value):
        seen.append(value)
        raise RuntimeError(f"bad {len(seen)}")

    done = threading.Event()
    q.start()
    assert q.publish_async(msg("m1"), bad_callback) is True
    assert q.publish_async(msg("m2"), lambda value: done.set()) is True
    assert done.wait(2.0)
    assert seen[0] == "m1" and isinstance(seen[1], RuntimeError)
    stats = q.get_stats()
    assert list(stats) == ["messages_processed", "messages_failed", "active_workers",
                           "worker_errors", "queue_size", "workers", "is_running"]
    # Only blocking publishes count processed messages.
    assert (stats["messages_processed"], stats["messages_failed"]) == (0, 1)
    assert stats["worker_errors"] == {0: 1}
    stats["worker_errors"][0] = 99
    assert q.get_stats()["worker_errors"] == {0: 1}
    errors = bus_log("ERROR")
    assert errors == [("ERROR", "[=] Worker 0 handler failed: bad 1"),
                      ("ERROR", "[=] Worker 0 error: bad 2")]


def test_no_handler_drops_the_message(make_queue, msg, bus_log):
    q = make_queue(worker_threads=1)
    called = []
    q.start()
    q.publish_async(msg(type_="nobody"), called.append)
    assert wait_until(lambda: ("WARNING", "[=] No handler for message type: nobody") in bus_log())
    assert called == []


def test_a_full_queue(make_queue, msg, bus_log):
    q = make_queue(max_size=1)
    assert q.publish_async(msg("m1")) is True
    assert q.publish_async(msg("m2")) is False
    assert ("ERROR", "[=] Queue full, cannot publish message m2") in bus_log()
    with pytest.raises(TimeoutError, match=r"^\[!\] Queue full, could not enqueue message m3$"):
        q.publish(msg("m3"), 0.1)
    stats = q.get_stats()
    assert (stats["messages_processed"], stats["messages_failed"], stats["queue_size"]) == (0, 0, 1)

    unbounded = make_queue(max_size=0)
    assert all(unbounded.publish_async(msg(f"u{i}")) for i in range(5))


def test_no_worker_threads(make_queue, msg, bus_log):
    q = make_queue(worker_threads=0)
    q.register_handler("t", lambda m: "never")
    q.start()
    assert ("INFO", "[=] Threaded message queue started with 0 workers") in bus_log()
    stats = q.get_stats()
    assert (stats["workers"], stats["active_workers"], stats["is_running"]) == (0, 0, True)
    with pytest.raises(TimeoutError):
        q.publish(msg(), 0.1)


def test_stop_abandons_a_busy_worker(make_queue, msg, bus_log):
    q = make_queue(worker_threads=1)
    inside, release = threading.Event(), threading.Event()

    def busy(m):
        inside.set()
        release.wait(2.0)

    q.register_handler("t", busy)
    q.start()
    q.publish_async(msg())
    assert inside.wait(1.0)
    thread = q._workers[0]
    q.stop(0.1)
    assert ("WARNING",
            f"[!] Worker thread {thread.name} did not stop within 0.1s \u2014 it will be "
            "abandoned as a daemon thread (Python threads cannot be killed by force)") in bus_log()
    stats = q.get_stats()
    assert (stats["workers"], stats["active_workers"], stats["is_running"]) == (0, 0, False)
    release.set()
    thread.join(2.0)
    assert ("INFO", "[=] Worker 0 exiting cleanly") in bus_log()
    assert q.get_stats()["active_workers"] == 0


def test_an_abandoned_worker_watches_the_stop_of_its_own_start(make_queue, msg):
    q = make_queue(worker_threads=1)
    inside, release = threading.Event(), threading.Event()
    q.register_handler("t", lambda m: (inside.set(), release.wait(2.0)))
    q.start()
    q.publish_async(msg())
    assert inside.wait(1.0)
    abandoned = q._workers[0]
    q.stop(0.05)
    q.start()  # _running is true again, with a new stop event
    assert q._workers[0] is not abandoned and all(t.daemon for t in q._workers)
    release.set()
    abandoned.join(2.0)
    assert not abandoned.is_alive()
    assert q._workers[0].is_alive()


def test_start_stop_start(make_queue, msg, bus_log):
    q = make_queue(worker_threads=2)
    handled = []
    q.register_handler("t", lambda m: handled.append(m.id))
    q.stop()
    assert bus_log() == [("INFO", "[=] Registered handler for t")]
    q.start()
    q.start()
    assert ("WARNING", "[=] ThreadedMessageQueue already running \u2014 ignoring duplicate start"
            ) in bus_log()
    assert len(q._workers) == 2 and q.get_stats()["active_workers"] == 2
    first_event = q._stop_event
    q.stop(2.0)
    lines = len(bus_log())
    q.stop()
    assert len(bus_log()) == lines
    assert first_event.is_set()

    for i in range(3):
        q.publish_async(msg(f"m{i}"))
    time.sleep(0.05)
    assert handled == [] and q.get_stats()["queue_size"] == 3
    q.start()
    assert q._stop_event is not first_event
    assert wait_until(lambda: sorted(handled) == ["m0", "m1", "m2"])
    started = [text for _, text in bus_log() if text.startswith("[=] Worker started: ")]
    assert sorted(started) == ["[=] Worker started: 0"] * 2 + ["[=] Worker started: 1"] * 2


def test_blocking_publishes_from_many_threads(make_queue, msg):
    q = make_queue(worker_threads=4)
    q.register_handler("t", lambda m: m.id)
    q.start()
    results = {}

    def caller(c):
        for i in range(50):
            m = msg(f"{c}-{i}")
            results[m.id] = q.publish(m, 5.0)

    threads = [threading.Thread(target=caller, args=(c,)) for c in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 200 and all(k == v for k, v in results.items())
    assert q.get_stats()["messages_processed"] == 200


EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, datetime, threading, time
    import Veltrane

    def message():
        return Veltrane.Message("m", "t", "s", "r", {}, datetime.datetime.now())

    def busy(m):
        # Wakes every millisecond, so the interpreter's exit finds it taking
        # the GIL back under native frames.
        inside.set()
        while True:
            time.sleep(0.001)

    inside = threading.Event()
    q = Veltrane.ThreadedMessageQueue(worker_threads=2)
    q.register_handler("t", busy)
    q.start()
    q.publish_async(message())
    assert inside.wait(5)

    # A bus whose worker task is left pending on a loop that never runs again.
    idle = Veltrane.AsyncMessageQueue()
    asyncio.new_event_loop().run_until_complete(idle.start())

    # A bus whose worker is inside a busy handler on a daemon loop thread.
    inside.clear()
    busy_bus = Veltrane.AsyncMessageQueue()
    busy_bus.register_handler("t", busy)
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    asyncio.run_coroutine_threadsafe(busy_bus.publish_async(message()), loop)
    assert inside.wait(5)
    print("leaving", flush=True)
    """
)


def test_interpreter_exit_with_running_workers():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True,
                          timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert "leaving" in done.stdout
    assert "terminate called" not in done.stderr
