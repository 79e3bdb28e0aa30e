import asyncio
import datetime
import logging

import pytest

import Veltrane


def make_message(id_="m1", type_="t", payload=None, **kw):
    payload = {} if payload is None else payload
    return Veltrane.Message(id_, type_, "tester", "bus", payload, datetime.datetime.now(), **kw)


@pytest.fixture
def msg():
    """Message factory: msg(id, type, **fields)."""
    return make_message


@pytest.fixture
def bus_log(caplog):
    """The records of the module logger, as (level name, text) pairs."""
    caplog.set_level(logging.DEBUG, logger="Veltrane")

    def lines(level=None):
        return [
            (r.levelname, r.getMessage())
            for r in caplog.records
            if r.name == "Veltrane" and (level is None or r.levelname == level)
        ]

    return lines


class Gate:
    """A bus handler that records the order in which messages are handled and
    holds the worker on the message "gate" until `open()`. A message whose
    payload has "fail" raises on its first `fail` attempts."""

    def __init__(self):
        self.order = []
        self._event = None

    def event(self):
        if self._event is None:
            self._event = asyncio.Event()
        return self._event

    def open(self):
        self.event().set()

    async def handler(self, message):
        if message.id == "gate":
            await self.event().wait()
        self.order.append(message.id)
        if message.retry_count < message.payload.get("fail", 0):
            raise ValueError(f"{message.id} failed")
        return message.id


@pytest.fixture
def gate():
    return Gate()
