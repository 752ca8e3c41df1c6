"""Testing submitting content to a remote server"""
import logging
import threading
import time
import uuid
from unittest.mock import Mock

import pandas as pd
import pytest
import requests
from sqlalchemy.orm import Session

import vaxo
from vaxo import SimpleDatasetBuilder, login, login_using_token, logout, saas
from vaxo.db.models import Config, Project as ProjectRecord, ScanStatus, Snapshot as SnapshotRecord
from vaxo.projects import Project, get_all_projects
from vaxo.saas import LoginError
from vaxo.saas.fetch import fetch_item

from .dashboard_support import DashboardStandIn, dashboard, deeply_nested_json, huge_json  # noqa: F401
from .subprocess_support import HUNG_AFTER

DASHBOARD = "https://dashboard.example.com"


def teardown_function():
    logout()


def test_vaxo_login_invalid(monkeypatch, session: Session):
    """Test an invalid login attempt"""
    monkeypatch.setattr(requests.Session, "post", Mock(return_value=Mock(status_code=400)))
    with pytest.raises(LoginError):
        login(DASHBOARD, "dummy-secretx")


def test_vaxo_context_login_invalid(monkeypatch, session: Session):
    """We can login using the context manager which cleans up after the scope of the manager has ended"""
    monkeypatch.setattr(requests.Session, "post", Mock(return_value=Mock(status_code=400)))
    with pytest.raises(Exception):
        with login_using_token(DASHBOARD, "dummy-secretx") as response:
            assert response is None


def test_vaxo_login_not_same(monkeypatch, session: Session):
    """We cannot log into our own database"""
    our_uuid = Config.get(session, Config.UUID)
    return_json = Mock(return_value={"uuid": our_uuid})
    monkeypatch.setattr(requests.Session, "post", Mock(return_value=Mock(status_code=200, json=return_json)))
    with pytest.raises(LoginError):
        login(DASHBOARD, "dummy-secretx")


@pytest.mark.parametrize("uuid, shown", [(123, "123"), (None, "None"), (["other-uuid"], r"\['other-uuid'\]")])
def test_vaxo_login_refuses_an_installation_id_that_is_no_text(monkeypatch, session: Session, uuid, shown):
    """A dashboard whose installation id is not a text gave a login that names no database"""
    return_json = Mock(return_value={"uuid": uuid})
    monkeypatch.setattr(requests.Session, "post", Mock(return_value=Mock(status_code=200, json=return_json)))
    with pytest.raises(LoginError, match=rf"Invalid response from the dashboard: its installation id \('uuid'\) "
                                         rf"must be a text\. Got {shown} instead\."):
        login(DASHBOARD, "dummy-secretx")
    assert not saas.is_logged_in()


def test_vaxo_login_valid(monkeypatch, session: Session):
    """We can login when the token is valid and uuids don't match"""
    return_json = Mock(return_value={"uuid": "other-uuid"})
    monkeypatch.setattr(requests.Session, "post", Mock(return_value=Mock(status_code=200, json=return_json)))
    response = login(DASHBOARD, "cred-via-signin-goodok")
    assert isinstance(response, str)


def test_vaxo_context_login_valid(monkeypatch, session: Session):
    """We can login using the context manager which cleans up after the scope of the manager has ended"""
    return_json = Mock(return_value={"uuid": "other-uuid"})
    monkeypatch.setattr(requests.Session, "post", Mock(return_value=Mock(status_code=200, json=return_json)))
    with login_using_token(DASHBOARD, "cred-via-signin-goodok") as response:
        assert isinstance(response, str)


def test_vaxo_login_server_missing(monkeypatch, capsys):
    """We warn appropriately when the remote server is unavailable
    (as opposed to a traceback)"""
    return_json = Mock(return_value={"uuid": "other-uuid"})
    monkeypatch.setattr(requests.Session, "post", Mock(return_value=Mock(status_code=200, json=return_json)))
    response = login(DASHBOARD, "wxyzq")
    assert isinstance(response, str)

    def bad_post_request(*args, **kwargs):
        raise requests.ConnectionError("Failed to connect")

    monkeypatch.setattr(requests.Session, "post", bad_post_request)
    mock_project = {"id": "some project"}
    saas.submit_data_to_server(DASHBOARD + "/api/submit", mock_project)
    captured = capsys.readouterr()
    assert captured.err
    assert "Failed to connect" in captured.err
    saas.submit_data_to_server(DASHBOARD + "/api/submit", mock_project)
    captured = capsys.readouterr()
    assert captured.err == ""


def test_vaxo_server_http_error(monkeypatch, capsys):
    """Expect error if the server raises code >= 400"""

    def bad_post_request(*_args, **_kwargs):
        return Mock(status_code=418)

    monkeypatch.setattr(requests.Session, "post", bad_post_request)
    saas.submit_data_to_server("https://unreachable", {})
    captured = capsys.readouterr()
    assert captured.err
    assert "418" in captured.err


def test_project_to_json(session: Session):
    """Project records can be submitted as JSON"""
    project = Project(name="Json Project")
    project_record = session.get(ProjectRecord, project.id)
    project_json = saas.serialize.create_object_tree(project_record)
    assert isinstance(project_json, dict)
    assert project.id in project_json["project"]


def test_instance_uuid(session: Session):
    """Each database has a unique instance uuid"""
    value = Config.get(session, Config.UUID)
    assert isinstance(value, str)
    assert len(value) == 36


# ------------------------------------------------------------------ login: addresses and refusals


def _accepting_post(monkeypatch, reply=None):
    post = Mock(return_value=Mock(status_code=200, json=Mock(return_value=reply or {"uuid": "other-uuid"})))
    monkeypatch.setattr(requests.Session, "post", post)
    return post


@pytest.mark.parametrize("given, link", [
    ("https://dash.example.com:8443/some/path?x=1#part", "https://dash.example.com:8443"),
    ("https://dash.example.com/", "https://dash.example.com"),
    ("HTTPS://Dash.Example.com", "https://Dash.Example.com"),
    ("https://ana:s3cret@dash.example.com:8443/x", "https://dash.example.com:8443"),
    ("http://127.0.0.1:8000", "http://127.0.0.1:8000"),
    ("http://localhost:8000/", "http://localhost:8000"),
    ("http://[::1]:8000", "http://[::1]:8000"),
])
def test_login_keeps_the_link_address(monkeypatch, given, link):
    post = _accepting_post(monkeypatch)
    assert login(given, "tok") == saas.LOGIN_SUCCESS_MESSAGE
    assert saas.get_server_config() == (link, "tok") and saas.is_logged_in()
    (address,), options = post.call_args
    assert address == link + "/api/test-token"
    assert options["json"] == {"token": "tok"} and options["timeout"] == saas.REQUEST_TIMEOUT
    assert "verify" not in options


@pytest.mark.parametrize("given, message", [
    ("http://dash.example.com", "Refusing to send a token to http://dash.example.com"),
    ("http://ana:s3cret@10.1.2.3:80/", "Refusing to send a token to http://10.1.2.3:80"),
    ("ftp://dash.example.com", "Refusing to send a token to ftp://dash.example.com"),
    ("dash.example.com", "needs a scheme and a host"),
    ("ana:s3cret@dash.example.com", "needs a scheme and a host"),
])
def test_login_refuses_addresses_unsafe_for_tokens(monkeypatch, given, message):
    post = _accepting_post(monkeypatch)
    with pytest.raises(LoginError, match=message) as raised:
        login(given, "dummy-secretx")
    assert "s3cret" not in str(raised.value) and "dummy-secretx" not in str(raised.value)
    post.assert_not_called()
    assert saas.get_server_config() == (None, None)


@pytest.mark.parametrize("reply, error, text", [
    (Mock(status_code=400), LoginError, "^Invalid authentication token: 400$"),
    (Mock(status_code=200, json=Mock(return_value={"no": "uuid"})), LoginError,
     "^Invalid response from the dashboard$"),
    (Mock(status_code=200, json=Mock(return_value=["uuid"])), LoginError, "^Invalid response from the dashboard$"),
    (Mock(status_code=200, json=Mock(side_effect=ValueError("not json"))), LoginError,
     "^Invalid response from the dashboard: status 200 with a reply that is not JSON$"),
])
def test_failed_login_keeps_the_link(monkeypatch, reply, error, text):
    _accepting_post(monkeypatch)
    login("https://first.example.com", "first")
    monkeypatch.setattr(requests.Session, "post", Mock(return_value=reply))
    with pytest.raises(error, match=text):
        login("https://second.example.com", "second")
    assert saas.get_server_config() == ("https://first.example.com", "first")


def test_login_needs_a_text_installation_id(monkeypatch, session):
    _accepting_post(monkeypatch)
    stored = Config.get(session, Config.UUID)
    Config.set(session, Config.UUID, None)
    try:
        with pytest.raises(ValueError, match="^UUID must be a string$"):
            login(DASHBOARD, "tok")
    finally:
        Config.set(session, Config.UUID, stored)
    assert not saas.is_logged_in()


def test_connection_failure_of_the_check(monkeypatch):
    def refused(*_args, **_kwargs):
        raise requests.ConnectionError("refused by peer")

    monkeypatch.setattr(requests.Session, "post", refused)
    with pytest.raises(LoginError, match="^Failed to connect to https://dash.example.com: refused by peer$"):
        login("https://ana:pw@dash.example.com/x", "tok")


def test_login_using_token_always_logs_out(monkeypatch):
    _accepting_post(monkeypatch)
    login("https://earlier.example.com", "earlier")
    with pytest.raises(RuntimeError, match="inside"):
        with login_using_token(DASHBOARD, "tok") as message:
            assert message == saas.LOGIN_SUCCESS_MESSAGE and saas.is_logged_in()
            raise RuntimeError("inside")
    assert saas.get_server_config() == (None, None)
    logout()
    assert saas.get_server_config() == (None, None)


# ------------------------------------------------------------------ submission and fetch with a stand-in double


def test_write_error_skips_only_the_repeat_of_the_last_message(capsys):
    for message in ["A", "A", "B", "A"]:
        saas.write_error(message)
    assert capsys.readouterr().err == "ABA"


@pytest.mark.parametrize("status, written", [(200, False), (399, False), (400, True), (503, True)])
def test_submission_status(monkeypatch, capsys, status, written):
    saas.write_error("reset")
    capsys.readouterr()
    monkeypatch.setattr(requests.Session, "post", Mock(return_value=Mock(status_code=status)))
    saas.submit_data_to_server("https://dash.example.com/api/submit", {})
    err = capsys.readouterr().err
    assert bool(err) is written
    if written:
        assert err == saas.FAILED_HTTP_ERROR_MESSAGE.format(url=None, error_code=status)
        assert err.splitlines()[3] == f"The server replied with error code {status}"


def test_submission_time_out_is_reported_not_raised(monkeypatch, capsys):
    def slow(*_args, **_kwargs):
        raise requests.ReadTimeout("read timed out")

    monkeypatch.setattr(requests.Session, "post", slow)
    saas.submit_data_to_server("https://dash.example.com/api/submit", {"token": "tok"})
    err = capsys.readouterr().err
    assert "read timed out" in err and "tok" not in err


def test_submission_refuses_plain_http_to_another_host(monkeypatch):
    post = Mock()
    monkeypatch.setattr(requests.Session, "post", post)
    with pytest.raises(ValueError, match="https addresses"):
        saas.submit_data_to_server("http://dash.example.com/api/submit", {"token": "tok"})
    post.assert_not_called()


def test_closed_link_sends_nothing(monkeypatch, session):
    post = Mock()
    monkeypatch.setattr(requests.Session, "post", post)
    default = []
    assert fetch_item("/api/sync/project", "projects", default) is default
    assert saas.submit_record_to_dashboard(Config(key="never-sent")) is None
    post.assert_not_called()


@pytest.mark.parametrize("status, reply, expected", [
    (500, {"projects": [1]}, "default"),
    (200, {"projects": [1]}, [1]),
    (200, {"other": 1}, "default"),
    (200, [{"projects": [1]}], "default"),
    (200, {"projects": None}, None),
])
def test_fetch_item_replies(monkeypatch, status, reply, expected):
    _accepting_post(monkeypatch)
    login(DASHBOARD, "tok")
    post = Mock(return_value=Mock(status_code=status, json=Mock(return_value=reply)))
    monkeypatch.setattr(requests.Session, "post", post)
    assert fetch_item("/api/sync/project", "projects", "default") == expected


@pytest.mark.parametrize("args, body", [
    ({"project": "p-1"}, {"token": "tok", "project": "p-1"}),
    ({"token": "other", "project": "p-1"}, {"token": "other", "project": "p-1"}),
    (None, {"token": "tok"}),
])
def test_fetch_item_body(monkeypatch, args, body):
    _accepting_post(monkeypatch)
    login(DASHBOARD + "/ignored/path", "tok")
    post = _accepting_post(monkeypatch, {"snapshots": []})
    fetch_item("/api/sync/snapshot", "snapshots", [], args)
    (address,), options = post.call_args
    assert address == DASHBOARD + "/api/sync/snapshot"
    assert options["json"] == body and list(options["json"]) == list(body)
    assert options["timeout"] == saas.REQUEST_TIMEOUT


# ------------------------------------------------------------------ against the suite's own dashboard server


def test_login_against_the_local_dashboard(dashboard):
    assert login(dashboard.url, dashboard.token) == saas.LOGIN_SUCCESS_MESSAGE
    assert saas.get_server_config() == (dashboard.url, dashboard.token)
    with pytest.raises(LoginError, match="^Invalid authentication token: 401$"):
        login(dashboard.url, "wrong-token")
    assert saas.get_server_config() == (dashboard.url, dashboard.token)


def test_login_never_sends_the_token_on_through_a_redirect(dashboard):
    elsewhere = DashboardStandIn()
    elsewhere.start()
    try:
        dashboard.redirect["/api/test-token"] = f"{elsewhere.url}/api/test-token"
        with pytest.raises(LoginError, match="^Invalid authentication token: 307$"):
            login(dashboard.url, dashboard.token)
        assert elsewhere.requests == []
    finally:
        elsewhere.stop()


def test_login_refuses_the_own_database(dashboard, session):
    dashboard.uuid = Config.get(session, Config.UUID)
    with pytest.raises(LoginError, match="^Cannot login to the same database!$"):
        login(dashboard.url, dashboard.token)


def test_records_are_pushed_after_login(dashboard, session):
    login(dashboard.url, dashboard.token)
    project = Project("Pushed Project")
    (tree,) = dashboard.submitted
    assert set(tree) == {"project"} and project.id in tree["project"]
    entry = tree["project"][project.id]
    assert entry["name"] == "Pushed Project" and entry["contributors"] == []
    assert "owner" not in entry and "snapshots" not in entry
    logout()
    Project("Not Pushed")
    assert len(dashboard.submitted) == 1


def test_lists_are_pulled_and_merged(dashboard, session, caplog):
    local = Project("Merged Local")
    dashboard.projects = [
        {"id": "remote-1", "name": "Merged Local"},
        {"id": "remote-2", "name": "Only Remote"},
        {"id": None, "name": "No Id"},
        {"name": "Missing Id"},
        "not an object",
    ]
    login(dashboard.url, dashboard.token)
    projects = {project.name: project for project in get_all_projects()}
    assert projects["Merged Local"].id == local.id
    assert projects["Only Remote"].id == "remote-2"
    assert "No Id" not in projects and "Missing Id" not in projects
    assert "Skipped 3 malformed project entries" in caplog.text
    assert session.query(ProjectRecord).filter_by(name="No Id").count() == 0
    assert ("/api/sync/project", {"token": dashboard.token}) in dashboard.requests


@pytest.mark.parametrize("path", ["/api/submit", "/api/sync/project"])
def test_server_errors_leave_local_records_whole(dashboard, session, capsys, path):
    login(dashboard.url, dashboard.token)
    dashboard.status[path] = 500
    project = Project(f"Kept Despite {path}")
    assert session.get(ProjectRecord, project.id).name == project.name
    assert project in get_all_projects()


def test_a_server_that_never_answers_does_not_hold_record_keeping(dashboard, session, monkeypatch, capsys):
    login(dashboard.url, dashboard.token)
    monkeypatch.setattr(saas, "REQUEST_TIMEOUT", (0.5, 0.3))
    dashboard.delay = HUNG_AFTER  # (until the stand-in stops)
    project = Project("Kept While Waiting")
    # The push gave up while the server still held its answer.
    assert "/api/submit" not in dashboard.answered
    assert "timed out" in capsys.readouterr().err
    assert session.get(ProjectRecord, project.id) is not None
    with pytest.raises(requests.Timeout):
        get_all_projects()


def test_an_unreachable_server_is_reported_on_push_and_raised_on_fetch(dashboard, session, capsys):
    login(dashboard.url, dashboard.token)
    dashboard.stop()
    project = Project("Kept While Unreachable")
    err = capsys.readouterr().err
    assert "I couldn't submit new data to the dashboard at " + dashboard.url in err
    assert dashboard.token not in err
    assert session.get(ProjectRecord, project.id) is not None
    with pytest.raises(requests.ConnectionError):
        get_all_projects()


# ------------------------------------------------------------------ network calls that must not hang or leak


# Seconds a call to a trickling server may run before the check fails instead of waiting: far above
# the one-second deadline of these checks on any machine; a call that waited for the trickled answer
# instead gets it whole, which the checks refuse, or is still waiting then.
HANG_GUARD = HUNG_AFTER


def _within(seconds, action):
    """What ``action`` returned or raised, failing the check when it is still running after ``seconds``."""
    outcome = {}

    def run():
        try:
            outcome["value"] = action()
        except BaseException as error:  # handed to the check
            outcome["error"] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), f"still waiting after {seconds} seconds"
    return outcome


@pytest.fixture
def short_deadline(monkeypatch):
    monkeypatch.setattr(saas, "REQUEST_DEADLINE", 1.0)


# Where the deadline cuts a trickled answer: a shut socket reads as the end of the stream, which the
# reader takes for the end of the headers, or of a body whose length the headers do not state.
CUT_ANSWERS = pytest.mark.parametrize("drip_from, drip_length", [
    ("status line", True),
    ("headers", True),
    ("body", True),
    ("body", False),
])


@CUT_ANSWERS
def test_a_server_trickling_its_answer_cannot_hold_login(dashboard, short_deadline, drip_from, drip_length):
    dashboard.drip = 2.0  # each byte well within the read time-out
    dashboard.drip_from, dashboard.drip_length = drip_from, drip_length
    outcome = _within(HANG_GUARD, lambda: login(dashboard.url, dashboard.token))
    assert isinstance(outcome.get("error"), LoginError)
    assert str(outcome["error"]) == f"Failed to connect to {dashboard.url}: no complete answer within 1 seconds"
    assert not saas.is_logged_in()


@CUT_ANSWERS
def test_a_server_trickling_its_answers_cannot_hold_record_keeping(dashboard, session, short_deadline, capsys,
                                                                   drip_from, drip_length):
    login(dashboard.url, dashboard.token)
    dashboard.drip = 2.0
    dashboard.drip_from, dashboard.drip_length = drip_from, drip_length
    outcome = _within(HANG_GUARD, lambda: Project(f"Kept While Trickled {uuid.uuid4()}"))
    project = outcome["value"]
    assert "no complete answer within 1 seconds" in capsys.readouterr().err
    assert session.get(ProjectRecord, project.id) is not None
    # Reported once, as the other failed pushes are.
    _within(HANG_GUARD, lambda: Project(f"Kept While Trickled {uuid.uuid4()}"))
    assert capsys.readouterr().err == ""
    outcome = _within(HANG_GUARD, get_all_projects)
    assert isinstance(outcome.get("error"), requests.Timeout)
    assert "/api/submit" not in dashboard.answered


def test_requests_to_a_loopback_dashboard_never_go_through_a_proxy(dashboard, monkeypatch):
    proxy = DashboardStandIn()
    proxy.start()
    try:
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"):
            monkeypatch.setenv(name, proxy.url)
        for name in ("no_proxy", "NO_PROXY"):
            monkeypatch.delenv(name, raising=False)
        assert login(dashboard.url, dashboard.token) == saas.LOGIN_SUCCESS_MESSAGE
        assert proxy.requests == []
        assert dashboard.requests == [("/api/test-token", {"token": dashboard.token})]
    finally:
        proxy.stop()


@pytest.mark.parametrize("reply", [b"<html>Down for maintenance</html>", b"", b'{"uuid": '])
def test_a_login_reply_that_is_not_json_is_a_login_error(dashboard, reply):
    dashboard.raw["/api/test-token"] = reply or b" "
    with pytest.raises(LoginError, match="^Invalid response from the dashboard: status 200 with a reply that is not JSON$"):
        login(dashboard.url, dashboard.token)
    assert not saas.is_logged_in()


def test_a_push_answered_by_a_redirect_is_logged_with_the_records_not_sent(dashboard, session, caplog):
    elsewhere = DashboardStandIn()
    elsewhere.start()
    try:
        login(dashboard.url, dashboard.token)
        dashboard.redirect["/api/submit"] = f"{elsewhere.url}/api/submit"
        with caplog.at_level(logging.ERROR, logger="vaxo.saas"):
            project = Project(f"Redirected {uuid.uuid4()}")
        (record,) = [entry for entry in caplog.records if entry.name == "vaxo.saas"]
        assert record.levelno == logging.ERROR
        assert "answered with a redirect (status 307)" in record.getMessage()
        assert record.getMessage().endswith(f"not sent: project {project.id}")
        assert elsewhere.requests == [] and dashboard.submitted == []
    finally:
        elsewhere.stop()


# ------------------------------------------------------------------ a dashboard that answers badly

def _too_long(stand_in, path, members=None):
    stand_in.raw[path] = huge_json(members or {}, saas.REPLY_LIMIT)


def _fault(kind):
    def apply(stand_in, path, members=None):
        stand_in.fault[path] = kind
    return apply


BAD_PUSH_REPLIES = pytest.mark.parametrize("break_reply", [
    _fault("short body"), _fault("bad chunked"), _fault("bad gzip"), _too_long,
], ids=["short body", "bad chunked", "bad gzip", "too long"])


@BAD_PUSH_REPLIES
def test_a_push_answered_badly_is_a_network_failure(dashboard, session, capsys, break_reply):
    login(dashboard.url, dashboard.token)
    break_reply(dashboard, "/api/submit")
    project = Project(f"Pushed Badly {uuid.uuid4()}")
    frame = pd.DataFrame({"age": [1.0, 2.0, 3.0, 4.0], "income": [0, 1, 0, 1]})
    snapshot = project.snapshots.create(name="s", dataset=SimpleDatasetBuilder.dataset(frame, label="income"),
                                        model=None)
    snapshot.scan_data_issues()
    (scan,) = snapshot.get_all_scans()
    assert scan.status is ScanStatus.COMPLETED
    assert session.query(SnapshotRecord).filter_by(project_id=project.id).count() == 1
    err = capsys.readouterr().err
    assert err.count(f"I couldn't submit new data to the dashboard at {dashboard.url}.") == 1
    assert dashboard.token not in err


@pytest.mark.parametrize("break_reply, message", [
    (_too_long, f"Invalid response from the dashboard: the reply is longer than {saas.REPLY_LIMIT} bytes"),
    (lambda stand_in, path, members: stand_in.raw.update({path: deeply_nested_json(100_000)}),
     "Invalid response from the dashboard: status 200 with a reply nested too deeply to read"),
    (lambda stand_in, path, members: stand_in.raw.update({path: b'{"uuid": ' + deeply_nested_json(100_000) + b"}"}),
     "Invalid response from the dashboard: status 200 with a reply nested too deeply to read"),
    (_fault("short body"), "Failed to connect to {url}: "),
    (_fault("bad gzip"), "Failed to connect to {url}: "),
], ids=["too long", "nested", "nested uuid", "short body", "bad gzip"])
def test_a_bad_login_reply_is_a_login_error(dashboard, break_reply, message):
    break_reply(dashboard, "/api/test-token", {"uuid": "other-installation"})
    with pytest.raises(LoginError) as raised:
        login(dashboard.url, dashboard.token)
    assert str(raised.value).startswith(message.format(url=dashboard.url))
    assert not saas.is_logged_in()


def test_a_reply_is_read_only_up_to_the_limit(dashboard, monkeypatch):
    monkeypatch.setattr(saas, "REPLY_LIMIT", 100)
    read = []
    original = requests.Response.iter_content
    monkeypatch.setattr(requests.Response, "iter_content",
                        lambda self, size=1, *args: (read.append(chunk) or chunk for chunk in original(self, size, *args)))
    dashboard.raw["/api/test-token"] = huge_json({"uuid": "other-installation"}, 1_000_000)
    with pytest.raises(LoginError, match="^Invalid response from the dashboard: the reply is longer than 100 bytes$"):
        login(dashboard.url, dashboard.token)
    assert sum(map(len, read)) <= 100 + 64 * 1024


@pytest.mark.parametrize("reply", [
    huge_json({"projects": [{"id": "remote-big", "name": "Listed Remote"}]}, saas.REPLY_LIMIT),
    deeply_nested_json(100_000),
    b'{"projects": ' + deeply_nested_json(100_000) + b"}",
    b"<html><body>Down for maintenance</body></html>",
    b'{"projects": [{"id": "remote-cut", "name": "Listed Remote"}',
], ids=["too long", "nested", "nested list", "html", "malformed"])
def test_a_bad_project_list_is_an_empty_list(dashboard, session, caplog, reply):
    local = Project(f"Listed Local {uuid.uuid4()}")
    login(dashboard.url, dashboard.token)
    dashboard.raw["/api/sync/project"] = reply
    names = {project.name for project in get_all_projects()}
    assert local.name in names and "Listed Remote" not in names
    assert vaxo.projects.open(local.name).id == local.id
    assert "The dashboard's reply to /api/sync/project is ignored" in caplog.text


@pytest.mark.parametrize("deleted", [False, True])
def test_a_dashboard_project_under_a_local_id_never_changes_the_local_project(dashboard, session, caplog, deleted):
    alpha = Project(f"alpha {uuid.uuid4()}")
    if deleted:
        session.get(ProjectRecord, alpha.id).deleted = True
        session.commit()
    beta_name = f"beta {uuid.uuid4()}"
    dashboard.projects = [{"id": alpha.id, "name": beta_name}, {"id": alpha.id, "name": alpha.name}]
    login(dashboard.url, dashboard.token)
    assert beta_name not in {project.name for project in get_all_projects()}
    assert f"Skipped the dashboard's project {beta_name!r}: its id belongs to the local project {alpha.name!r}" \
        in caplog.text
    beta = vaxo.projects.open(beta_name)
    assert beta.id != alpha.id
    frame = pd.DataFrame({"age": [1.0, 2.0], "income": [0, 1]})
    beta.snapshots.create(name="in beta", dataset=SimpleDatasetBuilder.dataset(frame, label="income"), model=None)
    beta.name = f"gamma {uuid.uuid4()}"
    assert session.get(ProjectRecord, alpha.id).name == alpha.name
    assert session.query(SnapshotRecord).filter_by(project_id=alpha.id).count() == 0


@pytest.mark.parametrize("name", [float("nan"), 5, ("a", "b"), None, b"alpha"])
def test_open_refuses_a_name_that_is_no_text(session, name):
    before = session.query(ProjectRecord).count()
    with pytest.raises(TypeError, match=r"^The 'name' argument must be a text\. Got .* instead\.$"):
        vaxo.projects.open(name)
    with pytest.raises(TypeError, match="'name'"):
        vaxo.projects.open(name, create_if_missing=False)
    assert session.query(ProjectRecord).count() == before


@pytest.mark.parametrize("address", [
    "http://reports.invalid\\@127.0.0.1:9/api/telemetry",
    "http://dash.example.com\\@localhost:9/api/submit",
])
def test_an_address_is_judged_by_the_host_the_request_reaches(monkeypatch, address):
    post = Mock()
    monkeypatch.setattr(requests.Session, "post", post)
    assert not saas.is_safe_address(address)
    with pytest.raises(ValueError, match="https addresses"):
        saas.post_json(address, {"token": "tok"})
    post.assert_not_called()
