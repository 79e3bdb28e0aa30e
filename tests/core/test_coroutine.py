"""The native coroutine bridge, driven through the message bus's coroutine methods."""
import asyncio
import collections.abc
import datetime
import gc
import logging
import threading
import time
import traceback
import warnings
import weakref

import pytest

import Veltrane

COROUTINE_METHODS = ["_ensure_started", "publish", "publish_async", "_worker", "start", "stop"]
PLAIN_BUS_METHODS = [
    "register_handler",
    "_dead_letter_message",
    "_handle_orphaned_message",
    "_update_stats",
    "get_stats",
    "get_dead_letter_queue",
]
THREADED_METHODS = [
    "register_handler",
    "publish",
    "publish_async",
    "start",
    "stop",
    "get_stats",
    "_worker",
]


def message(id_="m1", type_="t", **kw):
    return Veltrane.Message(id_, type_, "tester", "bus", {}, datetime.datetime.now(), **kw)


@pytest.fixture
def bus():
    return Veltrane.AsyncMessageQueue()


@pytest.fixture(autouse=True)
def clean_output(caplog):
    """Fails a test whose asyncio machinery complained: callbacks that raised,
    pending tasks destroyed, coroutines never awaited."""
    caplog.set_level(logging.INFO)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caplog
        gc.collect()
    # pytest keeps the records of each phase apart: those of the test itself
    # and those of this teardown (the collection above).
    records = caplog.get_records("call") + caplog.records
    texts = [r.getMessage() for r in records if r.name == "asyncio"]
    texts += [str(w.message) for w in caught]
    for bad in ("Exception in callback", "Task was destroyed but it is pending", "never awaited"):
        assert not [t for t in texts if bad in t], texts


def bus_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "Veltrane"]


# ------------------------------------------------------------------ values


async def _slow_double(m):
    await asyncio.sleep(0.01)
    return m.id * 2


def _python_task_factory(loop, coro):
    # The pure-Python Task drives the coroutine through send()/throw() and
    # reads the result from StopIteration.value.
    return asyncio.tasks._PyTask(coro, loop=loop)


@pytest.mark.parametrize("task_factory", [None, _python_task_factory], ids=["c-task", "py-task"])
@pytest.mark.parametrize(
    "handler, expected",
    [
        (lambda m: (1, "two", m.id), (1, "two", "m1")),
        (lambda m: None, None),
        (_slow_double, "m1m1"),
    ],
    ids=["tuple", "none", "async-handler"],
)
def test_publish_returns_the_handler_value_whole(bus, handler, expected, task_factory):
    bus.register_handler("t", handler)

    async def main():
        if task_factory is not None:
            asyncio.get_running_loop().set_task_factory(task_factory)
        return await asyncio.create_task(bus.publish(message()))

    result = asyncio.run(main())
    assert result == expected
    assert type(result) is type(expected)


def test_send_reports_completion_as_stop_iteration_instance(bus):
    async def main():
        await bus.start()
        coro = bus.start()
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        return stop.value.value

    assert asyncio.run(main()) is None


# ---------------------------------------------------------- exceptions out


def test_publisher_receives_the_handler_exception_object_itself(bus):
    raised = []

    def failing(m):
        err = ValueError("boom")
        raised.append(err)
        raise err

    bus.register_handler("t", failing)

    async def main():
        with pytest.raises(ValueError) as info:
            await bus.publish(message(max_retries=0))
        return info.value

    err = asyncio.run(main())
    assert err is raised[0]
    assert "failing" in [frame.name for frame in traceback.extract_tb(err.__traceback__)]


@pytest.mark.parametrize(
    "kwargs, kind, text",
    [
        ({"trust": 0.3}, Warning, "[!] Message is not properly Trusted!"),
        ({"timeout": 0.5, "created_at": time.time() - 5}, TimeoutError,
         "[-] Message m1 already expired"),
    ],
    ids=["warning", "timeout-error"],
)
def test_errors_raised_by_the_body_arrive_with_their_text(bus, kwargs, kind, text):
    async def main():
        with pytest.raises(kind) as info:
            await bus.publish(message(**kwargs))
        return info.value

    assert str(asyncio.run(main())) == text


# ----------------------------------------------------------- exceptions in


def test_task_cancel_cancels_a_waiting_publish(bus):
    gate_entered = []

    async def gated(m):
        gate_entered.append(m.id)
        await asyncio.sleep(0.2)
        return "late"

    bus.register_handler("t", gated)

    async def main():
        task = asyncio.create_task(bus.publish(message()))
        while not gate_entered:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        left_behind = "m1" in bus.pending
        await asyncio.sleep(0.3)  # the handler finishes; its result goes to nobody
        return left_behind

    assert asyncio.run(main()) is True
    assert bus.pending == {}
    assert bus.get_stats()["messages_processed"] == 1


@pytest.mark.parametrize("how", ["throw", "close"])
def test_interrupting_start_during_the_start_pause(bus, how, capsys):
    async def main():
        coro = bus.start()
        yielded = coro.send(None)  # suspended in the 0.1-s pause, holding the lock
        assert asyncio.isfuture(yielded)
        assert bus._start_lock.locked()
        if how == "throw":
            with pytest.raises(StopIteration):
                coro.throw(ValueError("x"))
        else:
            coro.close()
        return bus._start_lock.locked()

    assert asyncio.run(main()) is False
    printed = capsys.readouterr().out
    if how == "throw":
        assert printed.endswith("[!] Workers failed to start: x\n")
    else:
        assert "[!]" not in printed


def test_throw_goes_to_the_awaited_iterator_first(bus):
    # The worker, driven by hand: throw() travels through the worker, the
    # entry handling and the delivery down to the handler's own coroutine,
    # which absorbs it; the bodies above go on as if the await had returned.
    finished = []

    async def stubborn(m):
        try:
            await asyncio.sleep(5)
        except ValueError:
            return "absorbed"
        finally:
            finished.append(m.id)

    bus.register_handler("t", stubborn)
    results = []

    async def main():
        bus.queue.put_nowait((-1, 1, message(callback=results.append)))
        bus._running = True
        worker = bus._worker()
        assert asyncio.isfuture(worker.send(None))  # the handler's sleep
        waiting = worker.throw(ValueError("x"))
        assert asyncio.isfuture(waiting) and not waiting.done()  # waits for the next entry
        assert len(bus.queue._getters) == 1
        worker.close()
        assert len(bus.queue._getters) == 0  # the closed wait left no getter behind
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            worker.send(None)

    asyncio.run(main())
    assert results == ["absorbed"] and finished == ["m1"]
    assert bus.get_stats()["messages_processed"] == 1


def test_stop_iteration_leaving_a_body_becomes_runtime_error(bus):
    # A StopIteration must not read as the coroutine's return value.
    def exhausted():
        return next(iter(()))

    bus._ensure_started = exhausted  # publish calls it by name

    async def main():
        with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
            await bus.publish(message())
        return info.value

    err = asyncio.run(main())
    assert type(err.__cause__) is StopIteration


def test_throw_before_the_first_step_runs_nothing(bus):
    coro = bus.publish(message())
    with pytest.raises(ValueError, match="early"):
        coro.throw(ValueError("early"))
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    assert bus._counter == 0 and bus._running is False


def test_cancelling_a_task_before_its_first_step_runs_nothing(bus):
    async def main():
        task = asyncio.create_task(bus.start())
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert bus._running is False and bus._worker_task is None


# ------------------------------------------------------------ cancellation


def test_stop_cancels_a_worker_stuck_in_an_async_handler(bus, clean_output):
    async def stuck(m):
        await asyncio.sleep(5)

    bus.register_handler("t", stuck)

    async def main():
        publisher = asyncio.create_task(bus.publish(message()))
        await asyncio.sleep(0.15)  # the worker is inside the handler
        t0 = time.monotonic()
        await bus.stop(timeout=0.2)
        elapsed = time.monotonic() - t0
        with pytest.raises(RuntimeError, match="^Queue stopped$"):
            await publisher
        return elapsed

    assert asyncio.run(main()) < 1.0
    lines = bus_lines(clean_output)
    cancelled = lines.index(("INFO", "[=] Worker task cancelled"))
    assert lines.index(("WARNING", "[=] Worker task did not stop gracefully")) > cancelled
    assert ("INFO", "[=] Async message queue stopped") in lines
    assert ("ERROR", "[-] Error processing message m1: Queue stopped") in lines
    assert bus._worker_task.done() and not bus._worker_task.cancelled()


# ---------------------------------------------------------------- wait_for


def test_wait_for_timing_out_a_publish_from_outside(bus):
    async def slow(m):
        await asyncio.sleep(0.3)
        return "slow"

    bus.register_handler("slow", slow)
    bus.register_handler("fast", lambda m: "fast")

    async def main():
        await bus.start()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(bus.publish(message("m1", "slow")), 0.1)
        assert bus.get_stats()["messages_expired"] == 0
        assert "m1" in bus.pending
        return await bus.publish(message("m2", "fast"))

    assert asyncio.run(main()) == "fast"


# --------------------------------------------------- other asyncio entries


def test_gather_returns_results_in_order(bus):
    bus.register_handler("t", lambda m: m.id)

    async def main():
        return await asyncio.gather(*(bus.publish(message(f"m{i}")) for i in range(20)))

    assert asyncio.run(main()) == [f"m{i}" for i in range(20)]


def test_run_coroutine_threadsafe_onto_a_loop_in_another_thread(bus):
    bus.register_handler("t", lambda m: threading.current_thread().name)
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="bus-loop")
    thread.start()
    try:
        result = asyncio.run_coroutine_threadsafe(bus.publish(message()), loop).result(2)
        asyncio.run_coroutine_threadsafe(bus.stop(), loop).result(3)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        loop.close()
    assert result == "bus-loop"


# ----------------------------------------------------------------- objects


def test_a_never_awaited_coroutine_has_no_effect(bus):
    m = message()
    with pytest.warns(RuntimeWarning, match="coroutine 'AsyncMessageQueue.publish' was never awaited"):
        coro = bus.publish(m)
        del coro
        gc.collect()
    assert bus._counter == 0 and bus._running is False
    assert bus.pending == {} and bus.queue.qsize() == 0


def test_coroutine_object_protocol(bus):
    async def main():
        await bus.start()
        coro = bus.start()
        assert coro.__await__() is coro
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coro)
        assert (coro.__name__, coro.__qualname__) == ("start", "AsyncMessageQueue.start")
        assert "AsyncMessageQueue.start" in repr(asyncio.ensure_future(coro))
        await asyncio.sleep(0)

        done = bus.start()
        with pytest.raises(StopIteration):
            done.send(None)
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            done.send(None)
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            done.throw(ValueError("late"))
        done.close()
        done.close()

        never = bus.start()
        never.close()
        never.close()
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            never.send(None)

    asyncio.run(main())


def test_coroutine_methods_bind_arguments_like_python(bus):
    with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
        bus.publish_async(message(), None, "extra")
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        bus.stop(nope=1)
    with pytest.raises(TypeError, match="missing required argument 'message'"):
        bus.publish()
    coro = bus.publish_async(callback=print, message=message())
    coro.close()


# ----------------------------------------------------------------- markers


@pytest.mark.parametrize("name", COROUTINE_METHODS)
def test_coroutine_methods_carry_the_asyncio_marker(bus, name):
    assert asyncio.iscoroutinefunction(getattr(Veltrane.AsyncMessageQueue, name))
    assert asyncio.iscoroutinefunction(getattr(bus, name))
    assert getattr(bus, name).__qualname__ == f"AsyncMessageQueue.{name}"


@pytest.mark.parametrize(
    "cls, name",
    [(Veltrane.AsyncMessageQueue, n) for n in PLAIN_BUS_METHODS]
    + [(Veltrane.ThreadedMessageQueue, n) for n in THREADED_METHODS],
)
def test_plain_methods_are_not_coroutine_functions(cls, name):
    assert not asyncio.iscoroutinefunction(getattr(cls, name))
    assert not asyncio.iscoroutinefunction(getattr(cls(), name))


def test_a_bound_coroutine_method_registered_as_handler_is_awaited(bus):
    other = Veltrane.AsyncMessageQueue()
    other.register_handler("relay", lambda m: f"handled {m.id} by the other bus")
    bus.register_handler("relay", other.publish)

    async def main():
        return await bus.publish(message(type_="relay"))

    assert asyncio.run(main()) == "handled m1 by the other bus"


# ------------------------------------------------------------------- leaks


class Payload:
    """A weakly referenceable payload, to watch what a coroutine keeps alive."""


@pytest.mark.parametrize("ending", ["finished", "closed-suspended", "closed-unstarted", "thrown-unstarted"])
def test_an_ended_coroutine_keeps_nothing_alive(bus, ending):
    # The frame is destroyed when the body ends, however it ends, while the
    # coroutine object itself is still referenced; no collection is needed.
    bus.register_handler("t", lambda m: "done")
    payload = Payload()
    ref = weakref.ref(payload)
    m = Veltrane.Message("m1", "t", "tester", "bus", payload, datetime.datetime.now())
    del payload

    async def main():
        coro = bus.publish(m)
        if ending == "finished":
            assert await asyncio.ensure_future(coro) == "done"
        elif ending == "closed-suspended":
            coro.send(None)  # inside the start pause of the first publish
            coro.close()
        elif ending == "closed-unstarted":
            coro.close()
        else:
            try:
                coro.throw(ValueError("x"))
            except ValueError:
                pass
        return coro

    coro = asyncio.run(main())
    del m
    assert ref() is None
    assert coro.__qualname__ == "AsyncMessageQueue.publish"


@pytest.mark.parametrize("task_factory", [None, _python_task_factory], ids=["c-task", "py-task"])
def test_delivered_messages_and_results_are_released(bus, task_factory):
    # Every message and result passes through the bridge's send, return and
    # StopIteration paths (native slots under the C Task, the Python-level
    # methods under the pure-Python one); none may keep a reference behind.
    async def slow(m):
        await asyncio.sleep(0.01)
        return Payload()

    bus.register_handler("sync", lambda m: Payload())
    bus.register_handler("async", slow)
    refs = []

    def watched(id_, type_, **kw):
        m = Veltrane.Message(id_, type_, "tester", "bus", Payload(), datetime.datetime.now(), **kw)
        refs.append(weakref.ref(m.payload))
        return m

    async def main():
        if task_factory is not None:
            asyncio.get_running_loop().set_task_factory(task_factory)
        for i in range(5):
            for type_ in ("sync", "async"):
                published = asyncio.ensure_future(bus.publish(watched(f"{type_}{i}", type_)))
                refs.append(weakref.ref(await published))
        for r in await asyncio.gather(*(bus.publish(watched(f"g{i}", "async")) for i in range(5))):
            refs.append(weakref.ref(r))
        called_back = asyncio.Event()
        await bus.publish_async(watched("cb", "async"), lambda r: called_back.set())
        await called_back.wait()

    asyncio.run(main())
    gc.collect()
    assert len(refs) == 31 and [r for r in refs if r() is not None] == []


def test_a_cycle_through_a_never_started_coroutine_is_collected():
    bus = Veltrane.AsyncMessageQueue()
    bus.later = bus.start()  # bus -> coroutine -> its `self` -> bus
    ref = weakref.ref(bus)
    del bus
    with pytest.warns(RuntimeWarning, match="coroutine 'AsyncMessageQueue.start' was never awaited"):
        gc.collect()
    assert ref() is None


def test_a_bus_whose_loop_was_closed_under_its_worker_is_collected(clean_output):
    # The worker task stays pending for ever: bus -> task -> worker -> bus.
    # The collector sees through the suspended bridge frames and closes them.
    bus = Veltrane.AsyncMessageQueue()
    loop = asyncio.new_event_loop()
    loop.run_until_complete(bus.start())
    loop.close()
    ref = weakref.ref(bus)
    del bus, loop
    gc.collect()
    assert ref() is None
    asyncio_lines = [r.getMessage() for r in clean_output.records if r.name == "asyncio"]
    assert len(asyncio_lines) == 1
    assert asyncio_lines[0].startswith("Task was destroyed but it is pending!")
    assert "AsyncMessageQueue._worker()" in asyncio_lines[0]
    clean_output.clear()  # that line is expected here


def test_a_cpp_exception_leaving_a_body_is_translated():
    # The body reaches the bus's C++ part, which refuses a foreign `self` with a
    # C++ exception; the bridge turns it into TypeError, and the process goes on.
    async def main():
        with pytest.raises(TypeError, match="AsyncMessageQueue method called on a 'object'"):
            await Veltrane.AsyncMessageQueue._ensure_started(object())

    asyncio.run(main())


def test_a_finished_bus_is_freed():
    bus = Veltrane.AsyncMessageQueue()
    bus.register_handler("t", lambda m: m.id)

    async def main():
        await asyncio.gather(*(bus.publish(message(f"m{i}")) for i in range(5)))
        await bus.stop()

    asyncio.run(main())
    ref = weakref.ref(bus)
    del bus
    gc.collect()
    assert ref() is None
