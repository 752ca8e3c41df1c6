from typing import Any
from unittest.mock import MagicMock, Mock

import pytest
import time

import vaxo.telemetry
from vaxo import saas
from vaxo.telemetry import disable_telemetry, enable_telemetry, is_telemetry_enabled, send_telemetry

import subprocess
import sys
import threading
import uuid
from types import SimpleNamespace

import requests

import vaxo
from vaxo.db.events import GLOBAL_HANDLERS, Events, handle_event
from vaxo.db.models import Config, Scan as ScanRecord, Snapshot as SnapshotRecord
from vaxo.db.models.scan import ScanType_
from vaxo.telemetry import DEV_SERVER_SETTING, SERVER_SETTING, api_event_telemetry, telemetry_endpoint

from .dashboard_support import dashboard  # noqa: F401
from .subprocess_support import HUNG_AFTER, run_python, start_python, wait_for


@pytest.fixture(autouse=True)
def disable_telemetry_after_test():
    """Disable telemetry before and after each test"""
    disable_telemetry()
    yield
    disable_telemetry()


def wait_for_requests():
    """Wait for telemetry requests to complete"""
    time.sleep(0.001)


@pytest.fixture
def mock_request(monkeypatch: Any):
    """We don't want API calls to telemetry happening during testing!"""
    mock_pool = MagicMock()
    monkeypatch.setattr(vaxo.telemetry, "THREADPOOL", mock_pool)
    return mock_pool.submit


def test_disabled_by_default(mock_request: Mock):
    """Telemetry is not enabled unless you do so"""
    assert is_telemetry_enabled() is False
    send_telemetry("TEST!")
    mock_request.assert_not_called()


def test_enable_telemetry(mock_request: Mock):
    """Test enabling telemetry"""
    enable_telemetry()
    send_telemetry("TEST")
    wait_for_requests()
    mock_request.assert_called()


def test_check_enabled(mock_request: Mock):
    """Our check should return whether enabled or not"""
    assert is_telemetry_enabled() is False
    enable_telemetry()
    assert is_telemetry_enabled() is True
    disable_telemetry()
    assert is_telemetry_enabled() is False


def test_disable_telemetry(mock_request: Mock):
    """We can disable the telemetry"""
    enable_telemetry()
    send_telemetry("TEST")
    disable_telemetry()
    send_telemetry("TEST-2")
    wait_for_requests()
    assert mock_request.call_count == 2


def test_required_content_sent(mock_request: Mock):
    """The required information is sent in the POST body"""
    assert is_telemetry_enabled() is False
    enable_telemetry()
    assert is_telemetry_enabled()
    send_telemetry("TEST-EVENT")
    disable_telemetry()
    mock_request.assert_called()
    first_call = mock_request.mock_calls[0]
    assert len(first_call.args) == 2
    json = first_call.args[1]
    assert "event_name" in json
    assert "time" in json
    assert "uuid" in json
    assert "sid" in json
    assert "interactive" in json


# ------------------------------------------------------------------ payloads and the stored choice

FIXED_KEYS = ["event_name", "time", "uuid", "sid", "interactive"]


def _payloads(mock_request):
    return [call.args[1] for call in mock_request.mock_calls]


def _named(payloads):
    return [(payload["event_name"], payload.get("value")) for payload in payloads]


def test_enabling_reports_the_running_interpreter_and_keeps_the_choice(mock_request, session):
    before = time.time()
    enable_telemetry()
    after = time.time()
    assert Config.get(session, Config.TELEMETRY_ENABLED) is True
    [payload] = _payloads(mock_request)
    assert list(payload) == FIXED_KEYS + ["vaxo_version", "python_version", "platform"]
    assert payload["event_name"] == "telemetry-enabled"
    assert payload["vaxo_version"] == vaxo.__version__ == "1.6.2a2"
    assert payload["python_version"] == "{}.{}.{}".format(*sys.version_info[:3])
    assert payload["platform"] == sys.platform
    assert payload["interactive"] is False
    assert before <= payload["time"] <= after
    installation_id = Config.get(session, Config.UUID)
    assert payload["uuid"] == installation_id and uuid.UUID(installation_id).version == 4
    disable_telemetry()
    assert Config.get(session, Config.TELEMETRY_ENABLED) is False


def test_keyword_arguments_extend_or_replace_the_fixed_keys(mock_request):
    enable_telemetry()
    send_telemetry("first", uuid="given", extra=1)
    send_telemetry("second")
    _, first, second = payloads = _payloads(mock_request)
    assert list(first) == FIXED_KEYS + ["extra"]
    assert (first["uuid"], first["extra"]) == ("given", 1)
    assert second["uuid"] == vaxo.telemetry.UUID != "given"
    assert {payload["sid"] for payload in payloads} == {vaxo.telemetry.SID}


def test_exit_event_is_posted_at_once_without_the_pool(mock_request, monkeypatch):
    posted = []
    monkeypatch.setattr(vaxo.telemetry, "_request", lambda json: posted.append(json))
    enable_telemetry()
    # A clock that stands still: the value does not depend on how long the call takes.
    monkeypatch.setattr(vaxo.telemetry, "time", SimpleNamespace(time=lambda: 1_000_000.0, monotonic=time.monotonic))
    monkeypatch.setattr(vaxo.telemetry, "START_TIME", 1_000_000.0 - 59.9)
    send_telemetry("library-exit", value="given")
    [payload] = posted
    assert payload["event_name"] == "library-exit" and payload["value"] == 59
    assert mock_request.call_count == 1  # the "telemetry-enabled" event alone went to the pool


def test_the_exit_waits_a_bounded_time_for_a_slow_endpoint(monkeypatch):
    pool = vaxo.telemetry.ReportingPool()
    release = threading.Event()
    posted = []

    def slow_post(json):
        release.wait(HUNG_AFTER)
        posted.append(json["event_name"])

    monkeypatch.setattr(vaxo.telemetry, "THREADPOOL", pool)
    monkeypatch.setattr(vaxo.telemetry, "_request", slow_post)
    monkeypatch.setattr(vaxo.telemetry, "EXIT_WAIT", 0.5)
    enable_telemetry()
    send_telemetry("library-exit")
    assert posted == []  # it returned while both posts still hang
    release.set()
    assert wait_for(lambda: sorted(posted) == ["library-exit", "telemetry-enabled"])
    pool.shutdown(wait=True)


@pytest.mark.parametrize("stored, enabled", [
    ("no row", False),
    (False, False),
    ("yes", False),
    (True, True),
])
def test_first_read_of_the_stored_choice(mock_request, monkeypatch, session, stored, enabled):
    if stored == "no row":
        session.query(Config).filter_by(key=Config.TELEMETRY_ENABLED).delete()
        session.commit()
    else:
        Config.set(session, Config.TELEMETRY_ENABLED, stored)
    monkeypatch.setattr(vaxo.telemetry, "__enabled", None)
    monkeypatch.setattr(vaxo.telemetry, "UUID", None)
    assert is_telemetry_enabled() is enabled
    assert vaxo.telemetry.UUID == Config.get(session, Config.UUID)
    assert (api_event_telemetry in GLOBAL_HANDLERS) is enabled
    send_telemetry("probe")
    assert mock_request.call_count == int(enabled)


# ------------------------------------------------------------------ events of the bus


def test_the_handler_is_on_the_bus_only_while_reporting_is_on(mock_request):
    assert api_event_telemetry not in GLOBAL_HANDLERS
    handle_event(Events._TEST)
    enable_telemetry()
    assert api_event_telemetry in GLOBAL_HANDLERS
    handle_event(Events._TEST)
    disable_telemetry()
    assert api_event_telemetry not in GLOBAL_HANDLERS
    handle_event(Events._TEST2)
    enable_telemetry()
    handle_event(Events._TEST2)
    assert _named(_payloads(mock_request)) == [
        ("telemetry-enabled", None), ("test-event", None), ("telemetry-enabled", None), ("test-event-2", None),
    ]


SNAPSHOT = SimpleNamespace(id="snapshot-id")


@pytest.mark.parametrize("event, args, expected", [
    (Events.DB_RECORD_CREATED, (ScanRecord(),), ("db-record-created", "scan")),
    (Events.DB_RECORD_CREATED, (), ("db-record-created", None)),
    (Events.SCAN_STARTED, (SNAPSHOT, {"scan": SimpleNamespace(id="s1")}, ScanType_.BIAS_METRICS),
     ("start-scan-ScanType_.BIAS_METRICS", "s1")),
    (Events.SCAN_STARTED, (SNAPSHOT, {}, ScanType_.DATA_ISSUES), ("start-scan-ScanType_.DATA_ISSUES", None)),
    (Events.SCAN_STARTED, (SNAPSHOT, [("scan", 1)], "kind"), ("start-scan-kind", None)),
    (Events.SCAN_FINISHED, (SNAPSHOT, SimpleNamespace(id="s2"), []), ("finish-scan", "s2")),
    (Events.SCAN_FINISHED, (SNAPSHOT, object(), []), ("finish-scan", None)),
    (Events.SCAN_FINISHED, (SNAPSHOT,), ("finish-scan", None)),
    (Events.SNAPSHOT_CREATED, (SNAPSHOT,), ("snapshot-created", None)),
    (Events.DATA_PROFILE_CREATED, (object(),), ("data-profile-created", None)),
])
def test_bus_events_are_named_and_valued(mock_request, event, args, expected):
    enable_telemetry()
    api_event_telemetry(event, *args)
    assert _named(_payloads(mock_request))[1:] == [expected]


def test_a_stored_scan_is_reported_with_its_id(mock_request, session):
    record = SnapshotRecord(name="reported snapshot")
    session.add(record)
    session.commit()
    snapshot = SimpleNamespace(id=record.id)
    enable_telemetry()
    scan_ref = {}
    handle_event(Events.SCAN_STARTED, snapshot, scan_ref, ScanType_.BIAS_METRICS)
    scan = scan_ref["scan"]
    handle_event(Events.SCAN_FINISHED, snapshot, scan, [], "scan_bias_metrics")
    assert _named(_payloads(mock_request))[1:] == [
        ("db-record-created", "scan"), ("start-scan-ScanType_.BIAS_METRICS", scan.id),
        ("db-record-created", "scan"), ("finish-scan", scan.id),
    ]


def test_failures_of_the_handler_never_reach_the_raiser(mock_request, monkeypatch):
    enable_telemetry()
    api_event_telemetry(Events.SCAN_STARTED, SNAPSHOT)
    api_event_telemetry(Events.DB_RECORD_CREATED, object())

    def broken(*_args, **_kwargs):
        raise RuntimeError("usage reporting is broken")

    monkeypatch.setattr(vaxo.telemetry, "send_telemetry", broken)
    handle_event(Events._TEST)
    assert mock_request.call_count == 1  # the "telemetry-enabled" event only


@pytest.mark.parametrize("interactive", [True, False])
def test_thanks_are_printed_only_in_an_interactive_interpreter(mock_request, monkeypatch, capsys, interactive):
    if interactive:
        monkeypatch.setattr(sys, "ps1", ">>> ", raising=False)
    enable_telemetry()
    expected = "Thanks. Telemetry can be disabled with `vaxo.disable_telemetry()`\n" if interactive else ""
    assert capsys.readouterr().out == expected
    assert _payloads(mock_request)[0]["interactive"] is interactive
    disable_telemetry()
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------------ the endpoint

SOURCE_FILE = "/site/vaxo/__init__.py"
COMPILED_FILE = "/site/vaxo/__init__.cpython-311-x86_64-linux-gnu.so"


@pytest.mark.parametrize("package_file, settings, endpoint", [
    (SOURCE_FILE, {DEV_SERVER_SETTING: "http://127.0.0.1:8000"}, "http://127.0.0.1:8000/api/telemetry"),
    (SOURCE_FILE, {SERVER_SETTING: "https://usage.example.com"}, None),
    (SOURCE_FILE, {DEV_SERVER_SETTING: ""}, None),
    (COMPILED_FILE, {SERVER_SETTING: "https://usage.example.com/base/", DEV_SERVER_SETTING: "http://127.0.0.1"},
     "https://usage.example.com/api/telemetry"),
    (COMPILED_FILE, {DEV_SERVER_SETTING: "http://127.0.0.1:8000"}, None),
    # Rebuilt from its parts: the host posted to is the host judged (requests ends a host at a backslash).
    (SOURCE_FILE, {DEV_SERVER_SETTING: "http://reports.invalid\\@127.0.0.1:9/"}, "http://127.0.0.1:9/api/telemetry"),
    (SOURCE_FILE, {DEV_SERVER_SETTING: "https://ana:s3cret@usage.example.com/x?y=1"},
     "https://usage.example.com/api/telemetry"),
])
def test_the_endpoint_comes_from_a_setting(package_file, settings, endpoint):
    assert telemetry_endpoint(package_file, settings) == endpoint


@pytest.mark.parametrize("endpoint, posted", [
    (None, False),
    ("http://usage.example.com/api/telemetry", False),
    ("ftp://127.0.0.1/api/telemetry", False),
    ("http://127.0.0.1:9/api/telemetry", True),
    ("http://[::1]:9/api/telemetry", True),
    ("https://usage.example.com/api/telemetry", True),
    ("http://reports.invalid\\@127.0.0.1:9/api/telemetry", False),
])
def test_posts_go_only_over_https_or_to_loopback(monkeypatch, endpoint, posted):
    calls = []
    monkeypatch.setattr(requests.Session, "post", lambda _http, url, **kwargs: calls.append((url, kwargs)))
    monkeypatch.setattr(vaxo.telemetry, "SERVER_ENDPOINT", endpoint)
    vaxo.telemetry._request({"event_name": "probe"})
    proxies = None if endpoint is None or "usage.example.com" in endpoint else saas._NO_PROXY
    expected = [(endpoint, {"json": {"event_name": "probe"}, "timeout": 3.0, "allow_redirects": False,
                            "proxies": proxies})]
    assert calls == (expected if posted else [])


def test_events_reach_the_endpoint_through_the_pool(dashboard, monkeypatch):
    monkeypatch.setattr(vaxo.telemetry, "SERVER_ENDPOINT", dashboard.url + "/api/telemetry")
    enable_telemetry()
    send_telemetry("probe", value=1)
    assert wait_for(lambda: len(dashboard.telemetry) == 2)
    assert sorted(_named(dashboard.telemetry)) == [("probe", 1), ("telemetry-enabled", None)]
    assert all(list(payload)[:5] == FIXED_KEYS for payload in dashboard.telemetry)


def test_a_slow_failing_or_missing_endpoint_is_ignored(dashboard, monkeypatch):
    monkeypatch.setattr(vaxo.telemetry, "SERVER_ENDPOINT", dashboard.url + "/api/telemetry")
    monkeypatch.setattr(vaxo.telemetry, "REQUEST_TIMEOUT", 0.2)
    dashboard.delay = HUNG_AFTER  # (until the stand-in stops)
    vaxo.telemetry._request({"event_name": "slow"})
    assert dashboard.answered == []  # it gave up while the endpoint still held its answer
    dashboard.delay = 0.0
    dashboard.status["/api/telemetry"] = 500
    vaxo.telemetry._request({"event_name": "refused"})
    dashboard.stop()
    vaxo.telemetry._request({"event_name": "nobody there"})
    assert [path for path, _body in dashboard.requests] == ["/api/telemetry"] * 2


@pytest.mark.slow
def test_start_up_and_exit_events_of_a_process(dashboard, tmp_path):
    settings = {"VAXO_DSN": "sqlite:///" + str(tmp_path / "usage.db"), DEV_SERVER_SETTING: dashboard.url}
    run_python("import vaxo", settings)
    assert dashboard.telemetry == []
    started = time.monotonic()
    run_python("import vaxo; vaxo.enable_telemetry()", settings)
    lived = time.monotonic() - started  # the child's whole life, and more
    [(enabled, _), (exit_name, seconds)] = _named(dashboard.telemetry)
    assert (enabled, exit_name) == ("telemetry-enabled", "library-exit")
    assert isinstance(seconds, int) and 0 <= seconds <= lived
    dashboard.telemetry.clear()
    done = run_python("import sys; sys.ps1 = '>>> '; import vaxo", settings)
    assert done.stdout == ""
    assert [payload["event_name"] for payload in dashboard.telemetry] == ["library-startup", "library-exit"]
    assert all(payload["interactive"] is True for payload in dashboard.telemetry)
    installation_ids = {payload["uuid"] for payload in dashboard.telemetry}
    assert len(installation_ids) == 1 and uuid.UUID(installation_ids.pop()).version == 4


# The child reports to an endpoint that answers a byte every two seconds, with posts whose deadline is
# far off, then says it is done: from there, only the wait at exit stands between it and its end, which
# comes while the answers are still trickling (a whole answer takes minutes).
TRICKLED_EXIT_CHILD = """
import vaxo, vaxo.telemetry
vaxo.telemetry.REQUEST_DEADLINE = 600.0
vaxo.send_telemetry("probe")
print("done", flush=True)
"""


@pytest.mark.slow
def test_a_process_reporting_to_a_trickling_endpoint_exits_soon(dashboard, tmp_path):
    dsn = "sqlite:///" + str(tmp_path / "usage.db")
    settings = {"VAXO_DSN": dsn, DEV_SERVER_SETTING: dashboard.url}
    run_python("import vaxo; vaxo.enable_telemetry()", settings)
    dashboard.drip = 2.0  # each byte within the read time-out, the whole answer in minutes
    answered_before = len(dashboard.answered)
    child = start_python(TRICKLED_EXIT_CHILD, dsn=dsn, env={DEV_SERVER_SETTING: dashboard.url})
    try:
        done = child.stdout.readline()
        child.wait(timeout=HUNG_AFTER)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child still ran {HUNG_AFTER} seconds after its work was done")
    finally:
        child.kill()
        _, stderr = child.communicate()
    assert (done, child.returncode) == ("done\n", 0), stderr
    assert dashboard.answered[answered_before:] == []  # it did not wait for an answer to arrive whole
    # The probe was on its way when the child exited: the exit had a post to wait for.
    assert wait_for(lambda: any(body.get("event_name") == "probe" for _path, body in dashboard.requests))
