"""Message bus benchmark: the module's AsyncMessageQueue and ThreadedMessageQueue
against Python twins written here, which take the same steps with the same
asyncio / queue / threading objects and log at the same levels (DEBUG off).

Prints per-message microseconds and the ratio twin time / native time:

  (a) 5,000 sequential `await bus.publish(m)` with a plain handler   target >= 1.2
  (b) 5,000 publishes through asyncio.gather                          target >= 1.2
  (c) 100,000 `await bus.start()` on a running bus (bridge overhead)  target >= 0.3
  (d) ThreadedMessageQueue: 4 callers x 2,000 blocking publishes,
      4 workers                                                       target >= 1.0
  (e) process CPU time of an idle, started bus over 2 s               target < 20 ms

Run: PYTHONPATH=<build dir> python benchmarks/bench_message_bus.py
"""
import asyncio
import datetime
import logging
import queue
import statistics
import sys
import threading
import time
import traceback
from collections import deque

import Veltrane

logger = logging.getLogger("bench_twin")
logging.getLogger("Veltrane").setLevel(logging.WARNING)
logger.setLevel(logging.WARNING)

Message = Veltrane.Message


def make_message(i, type_="work"):
    return Message(f"m{i}", type_, "bench", "bus", {"i": i}, datetime.datetime.now())


# --------------------------------------------------------------- twins


class TwinBus:
    def __init__(self, max_size=1000, dead_letter_queue_size=100, latency_smoothing=0.2):
        self.queue = asyncio.PriorityQueue(maxsize=max_size)
        self.pending = {}
        self.results = {}
        self.handlers = {}
        self.dead_letter_queue = deque(maxlen=dead_letter_queue_size)
        self._running = False
        self._worker_task = None
        self._loop = None
        self._start_lock = asyncio.Lock()
        self._counter = 0
        self.alpha = latency_smoothing
        self._stats = {
            "messages_processed": 0,
            "messages_failed": 0,
            "messages_retried": 0,
            "messages_expired": 0,
            "avg_latency": 0.0,
            "messages_untrusted": 0,
        }

    def register_handler(self, message_type, handler):
        if type(message_type) is not str:
            raise TypeError("message_type must be str")
        self.handlers[message_type] = handler
        logger.info(f"[=] Registered handler for {message_type}")

    async def _ensure_started(self):
        if self._running:
            return
        async with self._start_lock:
            if self._running:
                return
            self._running = True
            self._worker_task = asyncio.get_running_loop().create_task(self._worker())
            logger.info("[=] Async message queue worker started")
            await asyncio.sleep(0.1)
            task = self._worker_task
            if task.done() and not task.cancelled() and task.exception() is not None:
                logger.error(f"[=] Worker failed: {task.exception()}")
                self._running = False
                raise task.exception()

    async def start(self):
        try:
            await self._ensure_started()
        except Exception as e:
            print(f"[!] Workers failed to start: {e}")

    async def publish(self, message):
        await self._ensure_started()
        self._counter += 1
        counter = self._counter
        if self._stats["avg_latency"] > 0.25:
            message.trust -= 0.1
        if message.is_expired:
            logger.warning(f"[-] Message {message.id} already expired")
            raise TimeoutError(f"[-] Message {message.id} already expired")
        if not message.proper_trust:
            raise Warning("[!] Message is not properly Trusted!")
        fut = asyncio.get_running_loop().create_future()
        self.pending[message.id] = fut
        logger.debug(
            f"[=] Publishing message {message.id} type={message.type} priority={message.priority.name}"
        )
        await self.queue.put((-message.priority.value, counter, message))
        try:
            return await asyncio.wait_for(fut, timeout=message.timeout)
        except asyncio.TimeoutError:
            self.pending.pop(message.id, None)
            self._stats["messages_expired"] += 1
            logger.warning(f"[-] Message {message.id} timed out after {float(message.timeout)}s")
            raise
        except Exception as e:
            self.pending.pop(message.id, None)
            logger.error(f"[-] Error processing message {message.id}: {e}")
            raise

    async def _worker(self):
        while self._running:
            try:
                try:
                    _, counter, message = await asyncio.wait_for(self.queue.get(), timeout=1.0)
                except asyncio.TimeoutError:
                    continue
                logger.debug(
                    f"[=] Worker picked up {message.id} (counter={counter}, priority={message.priority.value})"
                )
                start = time.time()
                if message.is_expired:
                    self._stats["messages_expired"] += 1
                    self._handle_orphaned_message(message)
                    continue
                if not message.proper_trust:
                    self._stats["messages_untrusted"] += 1
                    self._handle_orphaned_message(message)
                    continue
                if message.type in self.handlers:
                    try:
                        handler = self.handlers[message.type]
                        if asyncio.iscoroutinefunction(handler):
                            result = await handler(message)
                        else:
                            result = handler(message)
                        self._update_stats(time.time() - start, True)
                        if message.id in self.pending:
                            fut = self.pending.pop(message.id)
                            if not fut.done():
                                fut.set_result(result)
                        elif message.callback:
                            message.callback(result)
                    except Exception as e:
                        self._stats["messages_failed"] += 1
                        logger.error(
                            f"[-] Handler failed for {message.type}: {e}\n"
                            + "".join(traceback.format_exception(e))
                        )
                        if message.retry_count < message.max_retries:
                            message.retry_count += 1
                            self._stats["messages_retried"] += 1
                            self._counter += 1
                            self.queue.put_nowait((-message.priority.value, self._counter, message))
                        else:
                            self._dead_letter_message(message, e)
                            if message.id in self.pending:
                                fut = self.pending.pop(message.id)
                                if not fut.done():
                                    fut.set_exception(e)
                            elif message.callback:
                                message.callback(e)
                else:
                    logger.warning(f"[-] No handler for message type: {message.type}")
                    self._dead_letter_message(message, Exception(f"[!] No handler for {message.type}"))
                    if message.id in self.pending:
                        fut = self.pending.pop(message.id)
                        if not fut.done():
                            fut.set_exception(Exception(f"No handler for {message.type}"))
            except asyncio.CancelledError:
                logger.info("[=] Worker task cancelled")
                break
            except Exception as e:
                logger.error(f"[-] Worker error: {e}\n" + "".join(traceback.format_exception(e)))
                await asyncio.sleep(0.1)

    def _dead_letter_message(self, message, error):
        self.dead_letter_queue.append(
            {
                "message": message,
                "error": str(error),
                "timestamp": datetime.datetime.now(),
                "retry_count": message.retry_count,
            }
        )
        logger.error(f"[=] Message {message.id} sent to DLQ after {message.retry_count} retries")

    def _handle_orphaned_message(self, message):
        logger.warning(f"[=] Orphaned message {message.id} of type {message.type}")
        self.dead_letter_queue.append(
            {
                "message": message,
                "error": "Orphaned message - expired before processing",
                "timestamp": datetime.datetime.now(),
            }
        )
        if message.id in self.pending:
            fut = self.pending.pop(message.id)
            if not fut.done():
                fut.set_exception(TimeoutError(f"Message {message.id} expired"))

    def _update_stats(self, latency, success):
        self._stats["messages_processed"] += 1
        if not success:
            self._stats["messages_failed"] += 1
        self._stats["avg_latency"] = (
            self.alpha * latency + (1 - self.alpha) * self._stats["avg_latency"]
        )

    async def stop(self, timeout=5.0):
        logger.info("[=] Stopping message queue...")
        self._running = False
        if self._worker_task:
            done, _ = await asyncio.wait({self._worker_task}, timeout=timeout)
            if not done:
                self._worker_task.cancel()
                await asyncio.wait({self._worker_task})
                logger.warning("[=] Worker task did not stop gracefully")
        for fut in self.pending.values():
            if not fut.done():
                fut.set_exception(RuntimeError("Queue stopped"))
        self.pending.clear()
        logger.info("[=] Async message queue stopped")


class TwinThreaded:
    def __init__(self, max_size=1000, worker_threads=4):
        self.queue = queue.Queue(maxsize=max_size)
        self.results = {}
        self.handlers = {}
        self._running = False
        self._workers = []
        self._worker_threads = worker_threads
        self._stats = {"messages_processed": 0, "messages_failed": 0, "active_workers": 0}
        self._lock = threading.Lock()

    def register_handler(self, message_type, handler):
        self.handlers[message_type] = handler
        logger.info(f"[=] Registered handler for {message_type}")

    def publish(self, message, timeout=30.0):
        done_event = threading.Event()
        result_container = {"result": None, "error": None}

        def callback_wrapper(value):
            if isinstance(value, BaseException):
                result_container["error"] = value
            else:
                result_container["result"] = value
            done_event.set()

        message.callback = callback_wrapper
        try:
            self.queue.put(message, timeout=timeout)
        except queue.Full:
            raise TimeoutError(f"[!] Queue full, could not enqueue message {message.id}")
        if not done_event.wait(timeout):
            with self._lock:
                self._stats["messages_failed"] += 1
            raise TimeoutError(f"[!] Message {message.id} timed out")
        if result_container["error"] is not None:
            with self._lock:
                self._stats["messages_failed"] += 1
            raise result_container["error"]
        with self._lock:
            self._stats["messages_processed"] += 1
        return result_container["result"]

    def start(self):
        if self._running:
            return
        self._running = True
        self._stop_event = threading.Event()
        self._workers = []
        for i in range(self._worker_threads):
            t = threading.Thread(target=self._worker, args=(i, self._stop_event), daemon=True)
            t.start()
            self._workers.append(t)
        with self._lock:
            self._stats["active_workers"] = len(self._workers)
        logger.info(f"[=] Threaded message queue started with {self._worker_threads} workers")

    def stop(self, timeout=5.0):
        if not self._running:
            return
        logger.info("[=] Stopping threaded message queue...")
        self._running = False
        self._stop_event.set()
        for t in self._workers:
            t.join(timeout)
        self._workers.clear()
        with self._lock:
            self._stats["active_workers"] = 0
        logger.info("[=] Threaded message queue stopped")

    def _worker(self, worker_id, stop_event):
        logger.info(f"[=] Worker started: {worker_id}")
        while self._running and not stop_event.is_set():
            try:
                try:
                    message = self.queue.get(timeout=1)
                except queue.Empty:
                    continue
                if message.type in self.handlers:
                    try:
                        result = self.handlers[message.type](message)
                        if message.callback:
                            message.callback(result)
                    except Exception as e:
                        logger.error(f"[=] Worker {worker_id} handler failed: {e}")
                        with self._lock:
                            self._stats["messages_failed"] += 1
                        if message.callback:
                            message.callback(e)
                else:
                    logger.warning(f"[=] No handler for message type: {message.type}")
            except Exception as e:
                logger.error(f"[=] Worker {worker_id} error: {e}")
        logger.info(f"[=] Worker {worker_id} exiting cleanly")
        with self._lock:
            self._stats["active_workers"] = max(0, self._stats["active_workers"] - 1)


# --------------------------------------------------------------- cases


def handler(message):
    return message.payload["i"]


def case_sequential(cls, n):
    async def main():
        bus = cls()
        bus.register_handler("work", handler)
        await bus.start()
        messages = [make_message(i) for i in range(n)]
        t0 = time.perf_counter()
        for m in messages:
            await bus.publish(m)
        elapsed = time.perf_counter() - t0
        await bus.stop()
        return elapsed

    return asyncio.run(main())


def case_gather(cls, n):
    async def main():
        bus = cls(max_size=n + 10)
        bus.register_handler("work", handler)
        await bus.start()
        messages = [make_message(i) for i in range(n)]
        t0 = time.perf_counter()
        results = await asyncio.gather(*(bus.publish(m) for m in messages))
        elapsed = time.perf_counter() - t0
        assert results == list(range(n))
        await bus.stop()
        return elapsed

    return asyncio.run(main())


def case_start(cls, n):
    async def main():
        bus = cls()
        await bus.start()
        start = bus.start
        t0 = time.perf_counter()
        for _ in range(n):
            await start()
        elapsed = time.perf_counter() - t0
        await bus.stop()
        return elapsed

    return asyncio.run(main())


def case_threaded(cls, callers=4, per_caller=2000):
    q = cls(worker_threads=4)
    q.register_handler("work", handler)
    q.start()
    batches = [[make_message(c * per_caller + i) for i in range(per_caller)] for c in range(callers)]

    def caller(batch):
        for m in batch:
            q.publish(m, 10.0)

    threads = [threading.Thread(target=caller, args=(b,)) for b in batches]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    q.stop(2.0)
    return elapsed


def idle_cpu_ms(seconds=2.0):
    async def main():
        bus = Veltrane.AsyncMessageQueue()
        await bus.start()
        c0 = time.process_time()
        await asyncio.sleep(seconds)
        used = time.process_time() - c0
        await bus.stop()
        return used * 1000.0

    return asyncio.run(main())


def best_of_pair(native_fn, twin_fn, repeats):
    """Best time of each, the two runs interleaved so that load on the machine
    affects both alike."""
    native = twin = float("inf")
    for _ in range(repeats):
        native = min(native, native_fn())
        twin = min(twin, twin_fn())
    return native, twin


def report(label, n, times, target):
    native, twin = times
    ratio = twin / native
    status = "ok" if ratio >= target else "BELOW TARGET"
    print(
        f"{label:<58} native {native / n * 1e6:8.2f} us/msg   twin {twin / n * 1e6:8.2f} us/msg"
        f"   ratio {ratio:5.2f}x (target >= {target}) {status}"
    )
    return ratio >= target


def main():
    repeats = 3
    ok = True
    n = 5000
    ok &= report(
        "(a) sequential publish, plain handler",
        n,
        best_of_pair(
            lambda: case_sequential(Veltrane.AsyncMessageQueue, n),
            lambda: case_sequential(TwinBus, n),
            repeats,
        ),
        1.2,
    )
    ok &= report(
        "(b) publishes through asyncio.gather",
        n,
        best_of_pair(
            lambda: case_gather(Veltrane.AsyncMessageQueue, n),
            lambda: case_gather(TwinBus, n),
            repeats,
        ),
        1.2,
    )
    n = 100_000
    ok &= report(
        "(c) await bus.start() on a running bus",
        n,
        best_of_pair(
            lambda: case_start(Veltrane.AsyncMessageQueue, n),
            lambda: case_start(TwinBus, n),
            repeats,
        ),
        0.3,
    )
    n = 8000
    ok &= report(
        "(d) ThreadedMessageQueue, 4 callers x 2,000, 4 workers",
        n,
        best_of_pair(
            lambda: case_threaded(Veltrane.ThreadedMessageQueue),
            lambda: case_threaded(TwinThreaded),
            5,
        ),
        1.0,
    )
    cpu = statistics.median(idle_cpu_ms() for _ in range(1))
    idle_ok = cpu < 20.0
    print(f"{'(e) idle started bus, process CPU over 2 s':<58} {cpu:6.2f} ms (target < 20 ms) "
          f"{'ok' if idle_ok else 'ABOVE TARGET'}")
    return 0 if ok and idle_ok else 1


if __name__ == "__main__":
    sys.exit(main())
