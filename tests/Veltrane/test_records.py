import dataclasses
import datetime
import time

import pytest

import Veltrane as V


class TestEnumerations:
    def test_integer_and_plain_semantics(self):
        assert V.TrustLevel.HIGH == 3 and V.TrustLevel.UNTRUSTED == 0
        assert V.TrustLevel.FULL > V.TrustLevel.HIGH and V.TrustLevel.STANDARD >= 2
        assert V.TrustLevel.BASIC < V.TrustLevel.STANDARD
        assert V.MessagePriority.HIGH != 2 and V.MessagePriority.HIGH.value == 2
        assert V.WrapperState.RUNNING != "running"
        with pytest.raises(TypeError):
            V.MessagePriority.LOW < V.MessagePriority.HIGH

    @pytest.mark.parametrize(
        "enum, value, member",
        [
            ("SecurityLevel", "dev", "DEVELOPMENT"),
            ("SecurityLevel", "prod", "PRODUCTION"),
            ("TrustLevel", 2, "STANDARD"),
            ("MessagePriority", 3, "CRITICAL"),
            ("RequestStatus", "timeout", "TIMEOUT"),
            ("AdminRole", "auditor", "AUDITOR"),
            ("WrapperState", "error", "ERROR"),
        ],
    )
    def test_lookup_by_value_and_name(self, enum, value, member):
        cls = getattr(V, enum)
        assert cls(value) is cls[member]

    @pytest.mark.parametrize("enum, bad", [("SecurityLevel", "development"), ("TrustLevel", 5)])
    def test_unknown_value_raises(self, enum, bad):
        with pytest.raises(ValueError):
            getattr(V, enum)(bad)

    def test_members_in_order_with_docstrings(self):
        assert [m.name for m in V.WrapperState] == [
            "UNINITIALIZED", "STARTING", "RUNNING", "STOPPING", "STOPPED", "ERROR"]
        assert [m.value for m in V.MessagePriority] == [0, 1, 2, 3]
        assert V.WrapperState.__doc__ == "Wrapper state machine."
        assert V.TrustLevel.__doc__ == "Trust levels for peer agents"
        assert V.SecurityLevel.__doc__ == "Deployment security levels"
        assert issubclass(V.TrustLevel, V.IntEnum) and not issubclass(V.AdminRole, int)

    def test_security_error(self):
        assert V.SecurityError.__bases__ == (Exception,)
        assert V.SecurityError.__doc__ is None
        with pytest.raises(Exception) as info:
            raise V.SecurityError("Invalid admin token")
        assert str(info.value) == "Invalid admin token"


def make_message(id="m1", **kw):
    return V.Message(id, "predict_request", "a", "b", {"x": 1}, datetime.datetime.now(), **kw)


class TestMessage:
    def test_defaults(self):
        before = time.time()
        m = make_message()
        assert m.priority is V.MessagePriority.NORMAL
        assert (m.callback, m.retry_count, m.max_retries, m.timeout, m.trust) == (None, 0, 3, 30.0, 1.0)
        assert before <= m.created_at <= time.time()
        assert repr(m).startswith("Message(id='m1', type='predict_request', sender='a'")
        assert [f.name for f in dataclasses.fields(m)][-3:] == ["timeout", "created_at", "trust"]

    def test_expiry_at_the_bound_and_trust_cost(self, monkeypatch):
        m = make_message(created_at=1000.0, timeout=30.0)
        monkeypatch.setattr(time, "time", lambda: 1030.0)
        assert m.age == 30.0 and m.is_expired is False and m.trust == 1.0
        monkeypatch.setattr(time, "time", lambda: 1030.5)
        assert [m.is_expired for _ in range(3)] == [True, True, True]
        assert m.trust == pytest.approx(0.7)

    def test_trust_bound_after_repeated_degrading(self):
        m = make_message()
        for _ in range(7):
            m.degrade_trust
        assert m.proper_trust
        m.degrade_trust
        assert not m.proper_trust
        assert make_message(trust=0.3).proper_trust is False

    def test_equality_and_hash_by_id(self):
        a = make_message("same", priority=V.MessagePriority.LOW)
        b = make_message("same", priority=V.MessagePriority.NORMAL)
        assert a == b and hash(a) == hash(b) == hash("same")
        assert len({a, b}) == 1
        assert (a < b, a <= b, a > b, a >= b) == (True, True, False, False)

    def test_ordering_by_priority_then_creation(self):
        low = make_message("l", priority=V.MessagePriority.LOW, created_at=5.0)
        crit = make_message("c", priority=V.MessagePriority.CRITICAL, created_at=1.0)
        early = make_message("e", created_at=1.0)
        late = make_message("z", created_at=2.0)
        assert low < crit and not crit < low
        assert early < late and sorted([late, crit, low, early]) == [low, early, late, crit]

    def test_distinct_ids_with_equal_keys(self):
        a = make_message("a", created_at=1.0)
        b = make_message("b", created_at=1.0)
        assert (a < b, b < a, a <= b, b <= a) == (False, False, False, False)
        assert (a > b, b > a, a >= b, b >= a) == (True, True, True, True)

    def test_comparison_with_other_objects(self):
        m = make_message()
        assert (m == "m1") is False and (m != "m1") is True
        with pytest.raises(TypeError):
            m < 1

    def test_docstrings(self):
        assert V.Message.__lt__.__doc__ == "Less than comparison for priority queue."
        assert V.Message.__hash__.__doc__ == "Message hashable"
        assert V.Message.age.__doc__ == "Age of message in seconds."
        assert V.Message.is_expired.__doc__ == "Check if message has expired."


class TestRequestRecords:
    def test_async_request_defaults_and_required_fields(self):
        r1 = V.AsyncRequest("r1", ["t"], None, None)
        r2 = V.AsyncRequest("r2", ["t"], None, None)
        assert r1.status is V.RequestStatus.PENDING
        assert (r1.result, r1.error, r1.completed_at, r1.callback, r1.webhook_url) == (None,) * 5
        assert r1.created_at <= r2.created_at
        with pytest.raises(TypeError):
            V.AsyncRequest("r", [], None)
        with pytest.raises(TypeError):
            V.AsyncRequest("r", [], None, None, bogus=1)

    def test_async_request_expiry_is_fixed_at_30s(self, monkeypatch):
        r = V.AsyncRequest("r", [], "k", "127.0.0.1", created_at=100.0)
        monkeypatch.setattr(time, "time", lambda: 130.0)
        assert r.age == 30.0 and r.is_expired is False
        monkeypatch.setattr(time, "time", lambda: 130.001)
        assert r.is_expired is True

    def test_non_numeric_creation_time(self):
        r = V.AsyncRequest("r", [], None, None, created_at="yesterday")
        with pytest.raises(TypeError):
            r.age

    def test_task_and_secure_message(self):
        t = V.AsyncTask("t", None, 1.0)
        assert (t.callback, t.timeout) == (None, 30.0)
        assert t == V.AsyncTask("t", None, 1.0)
        assert V.AsyncTask.__doc__ == "Track async tasks for proper cleanup."
        assert V.AsyncRequest.__doc__ == "Track an async prediction request"
        assert V.SecureMessage("i", "t", {}, 1.0).signature == ""

    @pytest.mark.parametrize(
        "make",
        [lambda: V.AsyncTask("t", None, 1.0), lambda: V.AsyncRequest("r", [], None, None),
         lambda: V.SecurityConfig()],
    )
    def test_unhashable_records(self, make):
        with pytest.raises(TypeError):
            {make()}


class TestSecurityConfig:
    def test_defaults_in_order(self):
        cfg = V.SecurityConfig()
        fields = [(f.name, getattr(cfg, f.name)) for f in dataclasses.fields(cfg)]
        assert len(fields) == 26
        assert fields[:4] == [("max_text_length", 10000), ("max_queue_size", 100),
                              ("max_pending_tasks", 50), ("rate_limit_requests", 60)]
        assert fields[-3:] == [("rate_limit_per_ip", True), ("require_bootstrap_auth", False),
                               ("bootstrap_token_hash", None)]
        assert cfg.max_cpu_percent == 99.0 and cfg.admin_rate_limit == 300
        assert V.SecurityConfig.__doc__ == "Security configuration for async manager"

    def test_lists_are_fresh_per_record(self):
        a, b = V.SecurityConfig(), V.SecurityConfig()
        a.allowed_ips.append("10.0.0.1")
        a.blocklisted_ips.append("10.0.0.2")
        a.admin_allowed_ips.append("10.0.0.3")
        assert b.allowed_ips == b.blocklisted_ips == b.admin_allowed_ips == []

    def test_equality_and_unknown_keyword(self):
        a, b = V.SecurityConfig(max_queue_size=5), V.SecurityConfig(max_queue_size=5)
        assert a == b
        b.enable_auth = False
        assert a != b
        with pytest.raises(TypeError):
            V.SecurityConfig(no_such_field=1)
