"""Memory session files: export, import, listing and the TLS sync to another device."""
import datetime
import json
import re
import socket
import ssl
import threading

import numpy as np
import pytest

import Veltrane


@pytest.fixture
def automation(in_tmp, stubs):
    return Veltrane.CrossSessionAutomation(stubs.Pipeline(memory={}))


def test_construction(automation):
    assert list(vars(automation)) == ["pipeline", "session_id", "ssl_context"]
    assert re.fullmatch(r"\d{8}_\d{6}", automation.session_id)
    datetime.datetime.strptime(automation.session_id, "%Y%m%d_%H%M%S")
    ctx = automation.ssl_context
    assert isinstance(ctx, ssl.SSLContext) and not ctx.check_hostname
    assert ctx.verify_mode == ssl.CERT_REQUIRED


class TestExport:
    def test_exact_file_text(self, automation, in_tmp, capsys):
        memory = {"TW": (np.array([[1, 2], [3, 4]]), [0, 1]), "p64": np.float64(0.25),
                  "p32": np.float32(0.5), 7: "seven", "nan": float("nan"), "caf\u00e9": None}
        automation.pipeline.memory = memory
        name = automation.export_session("mine")
        assert name == "mine.json"
        assert capsys.readouterr().out == "\U0001F4BE Session exported to: mine.json\n"
        text = (in_tmp / "mine.json").read_text()
        data = json.loads(text)
        datetime.datetime.fromisoformat(data["timestamp"])
        expected = {"session_id": automation.session_id, "session_name": "mine",
                    "timestamp": data["timestamp"], "memories": memory}
        assert text == json.dumps(expected, default=str)
        assert '"memories": {"TW": ["[[1 2]\\n [3 4]]", [0, 1]], "p64": 0.25, "p32": "0.5", ' \
               '"7": "seven", "nan": NaN, "caf\\u00e9": null}}' in text
        assert text.isascii() and not text.endswith("\n")

    @pytest.mark.parametrize("given,file_name,member", [
        (None, None, None), ("x.json", "x.json.json", "x.json"), (5, "5.json", 5)])
    def test_names(self, automation, in_tmp, given, file_name, member):
        default = "session_" + automation.session_id
        file_name = file_name or default + ".json"
        assert automation.export_session(given) == file_name
        assert json.loads((in_tmp / file_name).read_text())["session_name"] == (member or default)

    def test_memory_is_copied_at_export(self, automation, in_tmp):
        class AddsAKeyWhenPrinted:
            def __str__(self):
                memory["late"] = 1
                return "value"

        memory = {"a": 1, "b": AddsAKeyWhenPrinted()}
        automation.pipeline.memory = memory
        automation.export_session("s")
        assert json.loads((in_tmp / "s.json").read_text())["memories"] == {"a": 1, "b": "value"}
        assert list(memory) == ["a", "b", "late"]

    @pytest.mark.parametrize("name,memory,error", [
        ("no_dir/s", {}, FileNotFoundError),
        ("s", {(1, 2): "pair"}, TypeError),
    ])
    def test_failures_reach_the_caller(self, automation, capsys, name, memory, error):
        automation.pipeline.memory = memory
        with pytest.raises(error):
            automation.export_session(name)
        assert capsys.readouterr().out == ""


def test_import_adds_only_missing_keys(automation, in_tmp, capsys):
    automation.pipeline.memory = {"TW": [1, 2], "MP": np.array([0.25, 0.75]), 3: "three"}
    automation.export_session("old")
    automation.pipeline.memory = {"TW": "current", 3: "int key"}
    capsys.readouterr()
    assert automation.import_session("old.json") is None
    assert automation.pipeline.memory == {"TW": "current", 3: "int key", "MP": "[0.25 0.75]",
                                          "3": "three"}
    assert capsys.readouterr().out.splitlines() == [
        "", "\U0001F4E5 Importing session: old", "   Created: " + json.loads(
            (in_tmp / "old.json").read_text())["timestamp"],
        "   Memories: 3", "\u2705 Session imported! Total memories: 4"]


@pytest.mark.parametrize("content,error", [(None, FileNotFoundError), ("{oops", ValueError),
                                           ('{"session_name": "s"}', KeyError)])
def test_import_failures_leave_the_memory(automation, in_tmp, content, error):
    if content is not None:
        (in_tmp / "bad.json").write_text(content)
    automation.pipeline.memory = {"a": 1}
    with pytest.raises(error):
        automation.import_session("bad.json")
    assert automation.pipeline.memory == {"a": 1}


class TestListing:
    def test_matches_are_described(self, automation, in_tmp, capsys):
        automation.pipeline.memory = {"a": 1, "b": 2}
        automation.export_session("work_1")
        automation.export_session("work_2")
        automation.export_session("play")
        capsys.readouterr()
        paths = automation.list_sessions("work")
        assert sorted(paths) == ["work_1.json", "work_2.json"]
        assert capsys.readouterr().out.splitlines() == [
            "", f"\U0001F4DA Available Sessions: {paths}"] + [
            f"   \u2022 {p}: {p[:-5]} (2 memories)" for p in paths]

    def test_no_match(self, automation, capsys):
        assert automation.list_sessions("nothing") == []
        assert capsys.readouterr().out.splitlines() == [
            "", "\U0001F4DA Available Sessions: []", "[-] No available sessions! "]

    def test_a_json_file_that_is_no_session_ends_the_listing(self, automation, in_tmp):
        (in_tmp / "zz.json").write_text("{}")
        with pytest.raises(KeyError, match="session_name"):
            automation.list_sessions("")


# ---- the sync -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1, its key, and its PEM text."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "sync receiver")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(key, hashes.SHA256()))
    directory = tmp_path_factory.mktemp("cert")
    cert_pem = cert.public_bytes(serialization.Encoding.PEM)
    (directory / "cert.pem").write_bytes(cert_pem)
    (directory / "key.pem").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    return str(directory / "cert.pem"), str(directory / "key.pem"), cert_pem.decode()


class Receiver:
    """Accepts one TLS connection on 127.0.0.1 and reads it to the end."""

    def __init__(self, certificate, tls=True):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(certificate[0], certificate[1])
        self.data = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.listener.settimeout(10)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            if self.context is None:  # a silent peer: accept and say nothing
                conn.settimeout(5)
                try:
                    while conn.recv(4096):
                        pass
                except OSError:
                    pass
                return
            try:
                with self.context.wrap_socket(conn, server_side=True) as tls:
                    chunks = []
                    while chunk := tls.recv(65536):
                        chunks.append(chunk)
                    self.data = b"".join(chunks)
            except (ssl.SSLError, OSError):
                pass

    def close(self):
        self.listener.close()
        self.thread.join(10)


def sync_lines(automation, capsys, port):
    capsys.readouterr()
    assert automation.sync_with_another_device("127.0.0.1", port=port) is None
    return capsys.readouterr().out.splitlines()


def test_sync_delivers_the_exact_file_to_a_trusted_receiver(automation, in_tmp, certificate, capsys):
    automation.pipeline.memory = {"TW": np.arange(3), "x": 1}
    ctx = ssl.create_default_context(cadata=certificate[2])
    ctx.check_hostname = False
    automation.ssl_context = ctx
    receiver = Receiver(certificate)
    out = sync_lines(automation, capsys, receiver.port)
    receiver.close()
    file_name = f"sync_{automation.session_id}.json"
    assert out == [f"\U0001F4BE Session exported to: {file_name}",
                   f"\U0001F4E1 Synced to 127.0.0.1 || {receiver.port}",
                   "\U0001F680 Succesfully sync and export memory session to another device! "]
    assert receiver.data == (in_tmp / file_name).read_bytes()


def test_default_context_refuses_an_untrusted_receiver(automation, in_tmp, certificate, capsys):
    receiver = Receiver(certificate)
    out = sync_lines(automation, capsys, receiver.port)
    receiver.close()
    assert out[-1].startswith("\u274C Sync failed: [SSL: CERTIFICATE_VERIFY_FAILED]")
    assert receiver.data is None
    assert (in_tmp / f"sync_{automation.session_id}.json").exists()


def test_refused_port(automation, in_tmp, capsys):
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    out = sync_lines(automation, capsys, port)
    assert out[0].startswith("\U0001F4BE Session exported to: sync_")
    assert out[1:] == ["\u274C Sync failed: [Errno 111] Connection refused"]


def test_silent_peer_times_out(automation, certificate, capsys):
    automation.pipeline.timeout = 0.2
    receiver = Receiver(certificate, tls=False)
    out = sync_lines(automation, capsys, receiver.port)
    receiver.close()
    assert out[-1].startswith("\u274C Sync failed: ") and "timed out" in out[-1]


def test_sync_export_failure_reaches_the_caller(automation, capsys):
    automation.pipeline.memory = {(1, 2): 3}
    with pytest.raises(TypeError):
        automation.sync_with_another_device("127.0.0.1")
    assert capsys.readouterr().out == ""
