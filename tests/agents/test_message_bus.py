"""AsyncMessageQueue: publishing, delivery, retries, dead letters, statistics, lifecycle."""
import asyncio
import collections
import datetime
import threading
import time

import pytest

from Veltrane import AsyncMessageQueue, MessagePriority

LOW, NORMAL, HIGH, CRITICAL = (
    MessagePriority.LOW,
    MessagePriority.NORMAL,
    MessagePriority.HIGH,
    MessagePriority.CRITICAL,
)
COUNTERS = (
    "messages_processed",
    "messages_failed",
    "messages_retried",
    "messages_expired",
    "messages_untrusted",
    "dlq_size",
)


def counters(bus):
    stats = bus.get_stats()
    return tuple(stats[key] for key in COUNTERS)


async def hold_worker(bus, gate, msg):
    """Start the bus and park its worker on the gate message; returns the
    gate publisher's task."""
    await bus.start()
    task = asyncio.create_task(bus.publish(msg("gate")))
    await asyncio.sleep(0.02)
    return task


# ------------------------------------------------------------------ state


@pytest.mark.parametrize("max_size", [5, 0, -1])
def test_construction_state(max_size):
    bus = AsyncMessageQueue(max_size=max_size, dead_letter_queue_size=7, latency_smoothing=0.5)
    assert list(vars(bus)) == [
        "queue", "pending", "results", "handlers", "dead_letter_queue", "_running",
        "_worker_task", "_loop", "_start_lock", "_counter", "alpha", "_stats"]
    assert type(bus.queue) is asyncio.PriorityQueue and bus.queue.maxsize == max_size
    for _ in range(6):
        if not bus.queue.full():
            bus.queue.put_nowait((0, 0, None))
    assert bus.queue.full() == (max_size > 0)  # a bound of 0 or less: unbounded
    assert type(bus.dead_letter_queue) is collections.deque
    assert bus.dead_letter_queue.maxlen == 7
    assert type(bus._start_lock) is asyncio.Lock and not bus._start_lock.locked()
    assert (bus.pending, bus.results, bus.handlers) == ({}, {}, {})
    assert (bus._running, bus._worker_task, bus._loop, bus._counter, bus.alpha) == (
        False, None, None, 0, 0.5)
    assert list(bus._stats) == [
        "messages_processed", "messages_failed", "messages_retried", "messages_expired",
        "avg_latency", "messages_untrusted"]
    assert type(bus._stats["avg_latency"]) is float


# ----------------------------------------------------------- failure table


FAILED_M1 = [("ERROR", "[-] Error processing message m1: m1 failed")]


@pytest.mark.parametrize(
    "fields, outcome, calls, counts, dead_letter, logged",
    [
        ({}, "m1", 1, (1, 0, 0, 0, 0, 0), None, []),
        ({"payload": {"fail": 1}}, "m1", 2, (1, 1, 1, 0, 0, 0), None, []),
        ({"payload": {"fail": 9}}, (ValueError, "m1 failed"), 4, (0, 4, 3, 0, 0, 1), "m1 failed",
         FAILED_M1),
        ({"payload": {"fail": 9}, "max_retries": 0}, (ValueError, "m1 failed"), 1,
         (0, 1, 0, 0, 0, 1), "m1 failed", FAILED_M1),
        ({"type_": "nobody"}, (Exception, "No handler for nobody"), 0, (0, 0, 0, 0, 0, 1),
         "[!] No handler for nobody",
         [("WARNING", "[-] No handler for message type: nobody"),
          ("ERROR", "[-] Error processing message m1: No handler for nobody")]),
        ({"timeout": 0.5, "created_at": time.time() - 60}, (TimeoutError,
         "[-] Message m1 already expired"), 0, (0, 0, 0, 0, 0, 0), None,
         [("WARNING", "[-] Message m1 already expired")]),
        ({"trust": 0.3}, (Warning, "[!] Message is not properly Trusted!"), 0,
         (0, 0, 0, 0, 0, 0), None, []),
    ],
    ids=["delivered", "fails-once", "always-fails", "no-retries", "no-handler", "expired",
         "untrusted"],
)
def test_failure_table(gate, msg, bus_log, fields, outcome, calls, counts, dead_letter, logged):
    bus = AsyncMessageQueue()
    bus.register_handler("t", gate.handler)
    called_back = []
    m = msg(callback=called_back.append, **fields)

    async def main():
        if isinstance(outcome, tuple):
            kind, text = outcome
            with pytest.raises(kind) as info:
                await bus.publish(m)
            assert type(info.value) is kind and str(info.value) == text
        else:
            assert await bus.publish(m) == outcome

    asyncio.run(main())
    assert len(gate.order) == calls
    assert counters(bus) == counts
    assert [e["error"] for e in bus.get_dead_letter_queue()] == ([dead_letter] if dead_letter else [])
    assert called_back == []  # the waiting publisher gets the outcome, never the callback
    assert bus.pending == {}
    # The warning and error lines of publishing and of the no-handler path
    # (handler failures and dead letters have tests of their own).
    own = ("[-] Handler failed for ", "[=] Message m1 sent to DLQ")
    assert [(level, text) for level, text in bus_log()
            if level in ("WARNING", "ERROR") and not text.startswith(own)] == logged


def test_a_message_refused_at_publish_still_uses_a_counter_and_starts_the_worker(msg):
    bus = AsyncMessageQueue()

    async def main():
        with pytest.raises(TimeoutError):
            await bus.publish(msg(timeout=0.5, created_at=time.time() - 60))
        return bus._counter, bus._running, bus.queue.qsize()

    assert asyncio.run(main()) == (1, True, 0)


def test_exhausted_retries_dead_letter_the_last_error_with_the_retry_count(gate, msg, bus_log):
    bus = AsyncMessageQueue()
    bus.register_handler("t", gate.handler)
    m = msg(payload={"fail": 9})

    async def main():
        with pytest.raises(ValueError):
            await bus.publish(m)

    asyncio.run(main())
    assert m.retry_count == 3
    (entry,) = bus.get_dead_letter_queue()
    assert list(entry) == ["message", "error", "timestamp", "retry_count"]
    assert entry["message"] is m and entry["retry_count"] == 3
    assert ("ERROR", "[=] Message m1 sent to DLQ after 3 retries") in bus_log()
    failures = [text for level, text in bus_log("ERROR") if text.startswith("[-] Handler failed")]
    assert len(failures) == 4
    assert failures[0].startswith("[-] Handler failed for t: m1 failed\nTraceback (most recent")
    assert failures[0].rstrip().endswith("ValueError: m1 failed")


# ------------------------------------------------------- trust and expiry


@pytest.mark.parametrize(
    "trust, avg_latency, accepted, trust_after",
    [(0.3, 0.0, False, 0.3), (0.35, 0.3, False, 0.25), (0.35, 0.25, True, 0.35)],
)
def test_trust_bounds_at_publish(msg, bus_log, trust, avg_latency, accepted, trust_after):
    bus = AsyncMessageQueue()
    bus.register_handler("t", lambda m: "ok")
    bus._stats["avg_latency"] = avg_latency
    m = msg(trust=trust)

    async def main():
        if accepted:
            return await bus.publish(m)
        with pytest.raises(Warning, match=r"^\[!\] Message is not properly Trusted!$"):
            await bus.publish(m)

    assert asyncio.run(main()) == ("ok" if accepted else None)
    assert m.trust == pytest.approx(trust_after)
    if not accepted:
        assert not [text for _, text in bus_log() if "m1" in text]
        assert bus.pending == {} and bus.queue.qsize() == 0


@pytest.mark.parametrize("reason", ["expired", "untrusted"])
def test_orphaned_at_pick_up(gate, msg, bus_log, reason):
    bus = AsyncMessageQueue()
    bus.register_handler("t", gate.handler)

    async def main():
        nonlocal m
        held = await hold_worker(bus, gate, msg)
        if reason == "expired":
            m = msg(timeout=0.3, created_at=time.time() - 0.2)
        else:
            m = msg(trust=0.35)
        publisher = asyncio.create_task(bus.publish(m))
        await asyncio.sleep(0.15)
        if reason == "untrusted":
            m.trust = 0.3
        gate.open()
        with pytest.raises(TimeoutError, match="^Message m1 expired$"):
            await publisher
        await held

    m = None
    asyncio.run(main())
    assert gate.order == ["gate"]
    expected = (1, 0, 0, 2, 0, 1) if reason == "expired" else (1, 0, 0, 1, 1, 1)
    assert counters(bus) == expected
    (entry,) = bus.get_dead_letter_queue()
    assert list(entry) == ["message", "error", "timestamp"]
    assert entry["error"] == "Orphaned message - expired before processing"
    assert ("WARNING", "[=] Orphaned message m1 of type t") in bus_log()


# ------------------------------------------------- dead letters and stats


def test_fresh_statistics_and_their_smoothing():
    bus = AsyncMessageQueue()
    assert bus.get_stats() == {
        "messages_processed": 0,
        "messages_failed": 0,
        "messages_retried": 0,
        "messages_expired": 0,
        "avg_latency": 0.0,
        "messages_untrusted": 0,
        "pending_count": 0,
        "queue_size": 0,
        "dlq_size": 0,
        "is_running": False,
    }
    assert list(bus.get_stats()) == list(bus._stats) + [
        "pending_count", "queue_size", "dlq_size", "is_running"]
    bus._update_stats(2.0, True)
    stats = bus.get_stats()
    assert (stats["messages_processed"], stats["messages_failed"]) == (1, 0)
    assert stats["avg_latency"] == pytest.approx(0.4)
    bus._update_stats(1.0, False)
    stats = bus.get_stats()
    assert (stats["messages_processed"], stats["messages_failed"]) == (2, 1)
    assert stats["avg_latency"] == pytest.approx(0.52)


def test_dead_letter_queue_cap_entries_and_copies(msg, bus_log):
    bus = AsyncMessageQueue()
    m = msg()
    for i in range(101):
        bus._dead_letter_message(m, ValueError(str(i)))
    letters = bus.get_dead_letter_queue()
    assert len(letters) == 100 and bus.get_stats()["dlq_size"] == 100
    assert [e["error"] for e in letters[:2]] == ["1", "2"]
    entry = letters[0]
    assert list(entry) == ["message", "error", "timestamp", "retry_count"]
    assert isinstance(entry["timestamp"], datetime.datetime) and entry["timestamp"].tzinfo is None

    bus._handle_orphaned_message(m)
    orphan = bus.get_dead_letter_queue()[-1]
    assert list(orphan) == ["message", "error", "timestamp"]

    # Returned records are new containers holding the bus's own entries.
    letters = bus.get_dead_letter_queue()
    letters.clear()
    stats = bus.get_stats()
    stats["dlq_size"] = -1
    bus._stats["messages_failed"] = 7
    assert stats["messages_failed"] == 0
    assert bus.get_stats()["dlq_size"] == 100
    assert bus.get_dead_letter_queue()[-1] is orphan

    before = len(bus_log())
    with pytest.raises(TypeError):
        bus._dead_letter_message(m, "not an error")
    assert len(bus.get_dead_letter_queue()) == 100 and len(bus_log()) == before


def test_orphan_handling_of_pending_futures(msg):
    bus = AsyncMessageQueue()
    loop = asyncio.new_event_loop()
    try:
        waiting, finished = loop.create_future(), loop.create_future()
        finished.set_result("kept")
        bus.pending.update({"w": waiting, "f": finished})
        bus._handle_orphaned_message(msg("w"))
        bus._handle_orphaned_message(msg("f"))
        bus._handle_orphaned_message(msg("absent"))
        assert bus.pending == {}
        assert isinstance(waiting.exception(), TimeoutError)
        assert str(waiting.exception()) == "Message w expired"
        assert finished.result() == "kept"
    finally:
        loop.close()
    assert len(bus.get_dead_letter_queue()) == 3


# ------------------------------------------------------------- lifecycle


def test_a_worker_that_fails_during_the_start_pause(msg, bus_log, capsys):
    class Broken(AsyncMessageQueue):
        async def _worker(self):
            raise ValueError("no worker")

    bus = Broken()

    async def main():
        await bus.start()
        printed = capsys.readouterr().out
        assert bus._running is False
        with pytest.raises(ValueError, match="^no worker$") as info:
            await bus.publish(msg())
        return printed, info.value, bus._worker_task.exception()

    printed, raised, worker_error = asyncio.run(main())
    assert printed.endswith("[!] Workers failed to start: no worker\n")
    assert raised is worker_error  # the worker's own error object
    assert (bus._running, bus._counter, bus.pending, bus.queue.qsize()) == (False, 0, {}, 0)
    assert bus_log("ERROR") == [("ERROR", "[=] Worker failed: no worker")] * 2


def test_stop_raises_the_error_a_worker_ended_with(msg, bus_log):
    class FailsLater(AsyncMessageQueue):
        async def _worker(self):
            await asyncio.sleep(0.15)
            raise ValueError("worker broke")

    bus = FailsLater()

    async def main():
        await bus.start()
        publisher = asyncio.create_task(bus.publish(msg()))
        await asyncio.sleep(0.01)
        with pytest.raises(ValueError, match="^worker broke$"):
            await bus.stop(timeout=1.0)
        # The waiting publisher is not failed and nothing more is logged.
        assert "m1" in bus.pending and not publisher.done()
        publisher.cancel()

    asyncio.run(main())
    assert bus._running is False
    assert bus_log()[-1] == ("INFO", "[=] Stopping message queue...")


def test_stop_on_a_never_started_bus_and_a_second_stop(bus_log):
    bus = AsyncMessageQueue()

    async def main():
        t0 = time.monotonic()
        await bus.stop()
        await bus.stop()
        return time.monotonic() - t0

    assert asyncio.run(main()) < 0.1
    assert bus_log() == [
        ("INFO", "[=] Stopping message queue..."),
        ("INFO", "[=] Async message queue stopped"),
    ] * 2


def test_stop_of_an_idle_worker_is_graceful(bus_log):
    bus = AsyncMessageQueue()

    async def main():
        await bus.start()
        await bus.start()  # a second start returns at once and starts nothing
        await bus.stop(timeout=2.0)
        return bus._worker_task

    task = asyncio.run(main())
    assert task.done() and not task.cancelled()
    assert [text for _, text in bus_log()] == [
        "[=] Async message queue worker started",
        "[=] Stopping message queue...",
        "[=] Async message queue stopped",
    ]


def test_an_idle_worker_ends_quietly_when_running_is_cleared(bus_log):
    bus = AsyncMessageQueue()

    async def main():
        await bus.start()
        before = len(bus_log())
        bus._running = False
        t0 = time.monotonic()
        await asyncio.wait_for(bus._worker_task, 2.0)
        return time.monotonic() - t0, len(bus_log()) - before

    elapsed, new_lines = asyncio.run(main())
    assert elapsed < 1.3 and new_lines == 0


def test_publish_async_sets_the_callback_and_entries_survive_stop(gate, msg):
    bus = AsyncMessageQueue()
    bus.register_handler("t", gate.handler)
    results = []
    cleared = msg("cleared", callback=results.append)

    async def main():
        await bus.publish_async(msg("gate"))
        await asyncio.sleep(0.02)
        await bus.publish_async(msg("b"), results.append)
        await bus.publish_async(msg("c", callback=print), results.append)
        await bus.stop(timeout=0.1)  # cancels the worker inside the gate handler
        left = bus.queue.qsize()
        gate.open()
        await bus.publish_async(cleared)
        await bus.publish_async(msg("d"), results.append)  # a new worker
        await asyncio.sleep(0.1)
        return left

    assert asyncio.run(main()) == 2
    assert cleared.callback is None
    assert gate.order == ["b", "c", "cleared", "d"]
    assert results == ["b", "c", "d"]


def test_callback_receives_the_result_when_nobody_waits(msg, bus_log):
    bus = AsyncMessageQueue()
    results = []

    async def slow(m):
        await asyncio.sleep(0.25)
        return "late"

    bus.register_handler("t", slow)

    async def main():
        await bus.start()
        with pytest.raises(TimeoutError):
            await bus.publish(msg(timeout=0.1, callback=results.append))
        assert bus.pending == {}
        await asyncio.sleep(0.3)

    asyncio.run(main())
    assert results == ["late"]
    stats = bus.get_stats()
    assert (stats["messages_expired"], stats["messages_processed"]) == (1, 1)
    assert ("WARNING", "[-] Message m1 timed out after 0.1s") in bus_log()


def test_the_publish_time_out_runs_from_the_put_not_from_creation(msg):
    bus = AsyncMessageQueue()

    async def slow(m):
        await asyncio.sleep(0.25)
        return "in time"

    bus.register_handler("t", slow)

    async def main():
        await bus.start()
        # 0.35 s old with a 0.5-s time-out: not expired, and the 0.25-s handler
        # ends well within the 0.5 s that the publisher waits (though after
        # the message's own 0.5 s have run out).
        return await bus.publish(msg(timeout=0.5, created_at=time.time() - 0.35))

    assert asyncio.run(main()) == "in time"


def test_a_publisher_that_gives_up_leaves_a_newer_entry_for_its_id(msg):
    # Two messages with one id in flight: the second publish takes over the
    # pending entry. When the first publisher's wait runs out it removes only
    # its own entry, so the second one is still answered.
    bus = AsyncMessageQueue()
    release = []

    async def held(m):
        await release[0].wait()
        return m.payload["n"]

    bus.register_handler("t", held)

    async def main():
        release.append(asyncio.Event())
        await bus.start()
        first = asyncio.create_task(bus.publish(msg("x", payload={"n": 1}, timeout=0.1)))
        await asyncio.sleep(0.02)  # the worker holds the first message
        second = asyncio.create_task(bus.publish(msg("x", payload={"n": 2}, timeout=1.0)))
        with pytest.raises(TimeoutError):
            await first
        assert "x" in bus.pending
        release[0].set()
        # Outcomes are handed over by id: the first outcome for "x" answers it.
        return await asyncio.wait_for(second, 0.5)

    assert asyncio.run(main()) == 1
    assert bus.get_stats()["messages_expired"] == 1


def test_a_failing_callback_counts_as_a_failed_attempt(msg, bus_log):
    bus = AsyncMessageQueue()
    calls = []
    bus.register_handler("t", lambda m: calls.append(m.id) or "r")

    def callback(value):
        raise RuntimeError(f"callback got {value!r}")

    async def main():
        await bus.publish_async(msg(max_retries=1), callback)
        await asyncio.sleep(0.3)

    asyncio.run(main())
    assert calls == ["m1", "m1"]
    assert counters(bus) == (2, 2, 1, 0, 0, 1)
    # The last error goes to the callback too; its failure is a worker error.
    worker_errors = [t for _, t in bus_log("ERROR") if t.startswith("[-] Worker error: ")]
    assert len(worker_errors) == 1
    assert worker_errors[0].startswith(
        "[-] Worker error: callback got RuntimeError(\"callback got 'r'\")\n")


def test_an_entry_that_does_not_unpack_is_a_worker_error(msg, bus_log):
    bus = AsyncMessageQueue()
    bus.register_handler("t", lambda m: "after")

    async def main():
        await bus.start()
        bus.queue.put_nowait((0, 1))
        await asyncio.sleep(0.05)
        return await bus.publish(msg())

    assert asyncio.run(main()) == "after"
    (error,) = [t for _, t in bus_log("ERROR")]
    assert error.startswith("[-] Worker error: not enough values to unpack (expected 3, got 2)\n")
    assert error.endswith("ValueError: not enough values to unpack (expected 3, got 2)\n")


def test_two_first_publishes_start_one_worker(msg, bus_log):
    bus = AsyncMessageQueue()
    bus.register_handler("t", lambda m: m.id)

    async def main():
        results = await asyncio.gather(bus.publish(msg("a")), bus.publish(msg("b")))
        workers = [t for t in asyncio.all_tasks() if "AsyncMessageQueue._worker" in repr(t)]
        return results, len(workers)

    assert asyncio.run(main()) == (["a", "b"], 1)
    started = [t for _, t in bus_log() if t == "[=] Async message queue worker started"]
    assert len(started) == 1


def test_debug_lines_name_the_priority_and_the_worker_shows_its_value(msg, bus_log):
    bus = AsyncMessageQueue()
    bus.register_handler("t", lambda m: None)

    async def main():
        await bus.publish(msg(priority=HIGH))

    asyncio.run(main())
    assert bus_log("DEBUG") == [
        ("DEBUG", "[=] Publishing message m1 type=t priority=HIGH"),
        ("DEBUG", "[=] Worker picked up m1 (counter=1, priority=2)"),
    ]


# ------------------------------------------------------------- handlers


class Text(str):
    pass


@pytest.mark.parametrize("message_type", [None, b"t", Text("t"), 5])
def test_register_handler_wants_exactly_a_str(message_type):
    bus = AsyncMessageQueue()
    with pytest.raises(TypeError, match="message_type"):
        bus.register_handler(message_type, print)
    assert bus.handlers == {}


def test_a_later_registration_replaces_the_handler(msg, bus_log):
    bus = AsyncMessageQueue()
    bus.register_handler("t", lambda m: "first")
    bus.register_handler("t", lambda m: "second")

    async def main():
        return await bus.publish(msg())

    assert asyncio.run(main()) == "second"
    assert bus_log("INFO")[:2] == [("INFO", "[=] Registered handler for t")] * 2


# ------------------------------------------------------------- ordering


F = {"fail": 1}


@pytest.mark.parametrize(
    "published, handled",
    [
        ([("low", LOW, None), ("crit", CRITICAL, None)], ["crit", "low"]),
        ([("a", NORMAL, None), ("b", NORMAL, None), ("c", NORMAL, None)], ["a", "b", "c"]),
        ([("n1", NORMAL, None), ("l", LOW, None), ("h", HIGH, None), ("c", CRITICAL, None),
          ("n2", NORMAL, None)], ["c", "h", "n1", "n2", "l"]),
        ([("a", NORMAL, None), ("b", NORMAL, F), ("c", NORMAL, None)], ["a", "b", "c", "b"]),
        ([("h1", HIGH, None), ("n", NORMAL, F), ("h2", HIGH, None), ("l", LOW, None)],
         ["h1", "h2", "n", "n", "l"]),
    ],
    ids=["critical-first", "fifo", "mixed", "retry-goes-behind", "retry-keeps-priority"],
)
def test_highest_priority_first_then_first_in_first_out(gate, msg, published, handled):
    bus = AsyncMessageQueue()
    bus.register_handler("t", gate.handler)

    async def main():
        held = await hold_worker(bus, gate, msg)
        tasks = [asyncio.create_task(bus.publish(msg(i, priority=p, payload=f)))
                 for i, p, f in published]
        await asyncio.sleep(0.01)
        gate.open()
        await asyncio.gather(held, *tasks)

    asyncio.run(main())
    assert gate.order == ["gate"] + handled


def test_a_retry_passes_a_full_queue(gate, msg):
    bus = AsyncMessageQueue(max_size=2)
    bus.register_handler("t", gate.handler)

    async def main():
        await bus.start()
        in_hand = asyncio.create_task(bus.publish(msg("gate", payload=F)))
        await asyncio.sleep(0.02)
        waiting = [asyncio.create_task(bus.publish(msg(i))) for i in ("a", "b", "c")]
        await asyncio.sleep(0.02)
        c_blocked = bus.queue.qsize() == 2 and not waiting[2].done()
        gate.open()
        t0 = time.monotonic()
        await asyncio.wait_for(asyncio.gather(in_hand, *waiting), 1.0)
        return c_blocked, time.monotonic() - t0

    c_blocked, elapsed = asyncio.run(main())
    assert c_blocked  # publishers still wait at the bound
    assert gate.order == ["gate", "a", "b", "gate", "c"]
    assert elapsed < 1.0


# ------------------------------------------------------ one loop per bus


@pytest.fixture
def loop_in_thread():
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    yield loop
    loop.call_soon_threadsafe(loop.stop)
    thread.join()
    loop.close()


def test_another_event_loop_is_refused_at_once(msg, loop_in_thread, capsys, bus_log):
    bus = AsyncMessageQueue()
    bus.register_handler("t", lambda m: "served")
    assert asyncio.run_coroutine_threadsafe(bus.publish(msg("a")), loop_in_thread).result(2) == (
        "served")
    counter = bus._counter
    text = "^AsyncMessageQueue is bound to a different event loop$"

    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match=text):
        asyncio.run(bus.publish(msg("b")))
    with pytest.raises(RuntimeError, match=text):
        asyncio.run(bus.publish_async(msg("c")))
    asyncio.run(bus.start())
    assert time.monotonic() - t0 < 1.0
    assert capsys.readouterr().out.endswith(
        "[!] Workers failed to start: AsyncMessageQueue is bound to a different event loop\n")
    assert bus._counter == counter and bus.queue.qsize() == 0 and bus.pending == {}

    # stop from the wrong loop clears _running and raises; the worker leaves
    # by itself and its task stays as it was.
    task = bus._worker_task
    with pytest.raises(RuntimeError, match=text):
        asyncio.run(bus.stop())
    assert bus._running is False and bus._worker_task is task
    assert bus_log()[-1] == ("INFO", "[=] Stopping message queue...")
    deadline = time.monotonic() + 2.0
    while not task.done() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert task.done()


def test_a_second_asyncio_run_is_refused_instead_of_timing_out(msg):
    bus = AsyncMessageQueue()
    bus.register_handler("t", lambda m: "first")
    assert asyncio.run(bus.publish(msg("a"))) == "first"
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match="bound to a different event loop"):
        asyncio.run(bus.publish(msg("b")))
    assert time.monotonic() - t0 < 0.5
