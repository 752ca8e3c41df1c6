"""The dashboard link: login, logout and the submission of stored records to a dashboard server.

The link (the server's address and the access token of the login in force) lives in process
memory only and starts closed. Tokens travel only over https, or over plain http to a loopback
address, and requests to a loopback address never go through a proxy; certificates are always
checked and every request has a time-out per step and a deadline for the whole exchange, so a
server that answers a byte at a time cannot hold the caller; an answer the deadline cuts short is a
time-out, never a reply. The link address is the scheme, "://" and the host with its port: user
information in a given address is dropped, so no message shows a password, and the token never
appears in a message. An address is judged by the host the request reaches (requests' reading of
it, which may end the host at a backslash that `urllib.parse` reads past). Every reply is
read up to `REPLY_LIMIT` bytes (after decoding); a longer one is refused with `ReplyTooLongError`.
A push that fails in any way (an error status, no connection, a time-out, a reply cut short or
badly encoded, too long) is written once to standard error and never raised; a push answered by a
redirect is logged as an error naming the records not sent.
"""
import ipaddress
import logging
import socket
import sys
import threading
from contextlib import contextmanager
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple
from urllib.parse import urljoin, urlparse

import requests
from requests.adapters import HTTPAdapter
from urllib3.util import parse_url

from vaxo._validation import checks_arguments, of_kind, shown, text_check
from vaxo.db.models import Config as ConfigRecord, User as UserRecord, get_session
from vaxo.db.models.session import in_read_transaction
from vaxo.saas.serialize import create_object_tree

__all__ = [
    "login", "logout", "login_using_token", "LoginError", "ReplyTooLongError", "is_logged_in", "get_server_config",
]

log = logging.getLogger(__name__)

# (connect, read) seconds of every request to the dashboard
REQUEST_TIMEOUT = (3.0, 5.0)
# seconds a whole exchange with the dashboard may take
REQUEST_DEADLINE = 10.0
# bytes of a reply read at most (after decoding); the dashboard's replies are small JSON documents
REPLY_LIMIT = 4 * 1024 * 1024
# bytes read from the connection at a time
_READ_CHUNK = 64 * 1024
# Proxy settings that override those of the environment: no proxy for any scheme.
_NO_PROXY = {"http": None, "https": None, "all": None}

LOGIN_SUCCESS_MESSAGE = "Connection successful. Projects and pipelines will be displayed in the dashboard. \U0001F600"

FAILED_TO_SUBMIT_MESSAGE = "\n".join([
    "",
    "I couldn't submit new data to the dashboard at {url}. The error was:",
    "",
    "    {error}",
    "",
    "I will keep trying but won't show this message again.",
    "",
    "Consider logging out with vaxo.logout() if you're no longer using a dashboard.",
])

FAILED_HTTP_ERROR_MESSAGE = "\n".join([
    "",
    "I couldn't submit new data to the dashboard at {url}.",
    "",
    "The server replied with error code {error_code}",
    "",
    "I will keep trying but won't show this message again.",
    "",
    "Consider logging out with vaxo.logout() if you're no longer using a dashboard.",
])

__current_config: Dict[str, Optional[str]] = {"server": None, "token": None}
__last_error: Optional[str] = None


class LoginError(Exception):
    """We failed to log in for some reason"""


class UnsafeAddressError(ValueError):
    """An address a token must not be sent to; raised before anything is sent."""


class ReplyTooLongError(requests.RequestException):
    """A reply longer than `REPLY_LIMIT` bytes: refused unread."""


def is_logged_in() -> bool:
    """Are we logged in?"""
    return __current_config["server"] is not None


def get_server_config() -> Tuple[Optional[str], Optional[str]]:
    """Return (server, token)"""
    return __current_config["server"], __current_config["token"]


def _is_loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _request_target(url: str) -> Tuple[Optional[str], Optional[str]]:
    """The scheme and host a request to ``url`` reaches (None for those it has not).

    requests reads addresses with urllib3, which ends the host at some characters (a backslash)
    that `urllib.parse` reads past: the address is judged by urllib3's reading.
    """
    try:
        parsed = parse_url(url)
    except ValueError:  # urllib3's LocationParseError
        return None, None
    host = parsed.host.strip("[]") if parsed.host else None
    return (parsed.scheme.lower() if parsed.scheme else None), host


def is_safe_address(url: str) -> bool:
    """Whether a token may be sent to ``url``: https, or http to a loopback address."""
    scheme, host = _request_target(url)
    if not host:
        return False
    return scheme == "https" or (scheme == "http" and _is_loopback(host))


def link_address(server: str) -> str:
    """The scheme, "://" and the host with its port of ``server``: no user information, no path."""
    parsed = urlparse(server)
    host_and_port = parsed.netloc.rpartition("@")[2]
    return f"{parsed.scheme}://{host_and_port}"


def _check_link_address(address: str) -> None:
    """Refuse an address that a token must not be sent to, without showing more of it than its host."""
    if not urlparse(address).hostname:
        raise LoginError(
            "The dashboard address needs a scheme and a host, such as https://dashboard.example.com"
        )
    if not is_safe_address(address):
        raise LoginError(
            f"Refusing to send a token to {address}: use an https address "
            "(plain http is allowed only to a loopback address)"
        )


class _Deadline:
    """The end of one exchange: when its time is up, the sockets of the exchange are shut, so that a
    read waiting on a server that trickles its answer ends at once.

    A shut socket reads as the end of the stream, which a reader may take for the end of the headers
    or of a body without a stated length: an exchange the deadline cut is a time-out, whatever was
    read by then.
    """

    def __init__(self, seconds: float):
        self.seconds = seconds
        self.passed = False
        self._finished = False
        self._sockets = []
        self._lock = threading.Lock()

    def watch(self, sock) -> None:
        with self._lock:
            self._sockets.append(sock)
            if self.passed:
                _shut(sock)

    def _pass(self) -> None:
        with self._lock:
            if self._finished:
                return
            self.passed = True
            for sock in self._sockets:
                _shut(sock)

    def _finish(self) -> bool:
        """End the watch; whether the deadline passed before the exchange ended."""
        with self._lock:
            self._finished = True
            return self.passed

    def _timeout(self) -> requests.Timeout:
        return requests.Timeout(f"no complete answer within {self.seconds:g} seconds")

    def run(self, exchange: Callable[[], requests.Response]) -> requests.Response:
        """The result of ``exchange``; `requests.Timeout` when the deadline passed before it ended."""
        timer = threading.Timer(self.seconds, self._pass)
        timer.daemon = True
        timer.start()
        try:
            response = exchange()
        except requests.RequestException as error:
            if self._finish():
                raise self._timeout() from error
            raise
        finally:
            timer.cancel()
        if self._finish():
            response.close()
            raise self._timeout()
        return response


def _shut(sock) -> None:
    try:
        # The plain socket's own shutdown, also under a TLS socket, whose reader may be waiting.
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass  # already closed


class _DeadlineAdapter(HTTPAdapter):
    """An adapter whose new connections hand their sockets to a deadline, and which reads each
    reply up to `REPLY_LIMIT` bytes while the deadline runs."""

    def __init__(self, deadline: _Deadline):
        self._deadline = deadline
        super().__init__()

    def send(self, request, **kwargs):
        response = super().send(request, **kwargs)
        _read_bounded(response, REPLY_LIMIT)
        return response

    def get_connection_with_tls_context(self, *args, **kwargs):
        return self._watched(super().get_connection_with_tls_context(*args, **kwargs))

    def get_connection(self, *args, **kwargs):  # requests before 2.32.2
        return self._watched(super().get_connection(*args, **kwargs))

    def _watched(self, pool):
        deadline = self._deadline
        base = pool.ConnectionCls
        if getattr(base, "deadline", None) is not deadline:

            class Watched(base):
                def connect(self):
                    super().connect()
                    deadline.watch(self.sock)

            Watched.deadline = deadline
            pool.ConnectionCls = Watched
        return pool


def _read_bounded(response: requests.Response, limit: int) -> None:
    """Read the body of ``response`` into it, refusing one longer than ``limit`` bytes with
    `ReplyTooLongError` before more than a chunk past the limit is in memory."""
    chunks, size = [], 0
    for chunk in response.iter_content(_READ_CHUNK):
        size += len(chunk)
        if size > limit:
            response.close()
            raise ReplyTooLongError(f"the reply is longer than {limit} bytes", response=response)
        chunks.append(chunk)
    _require_stated_length(response)
    # The body as requests keeps a body it read itself, so `content` and `json` read it from here.
    response._content = b"".join(chunks)


def _require_stated_length(response: requests.Response) -> None:
    """Refuse a reply that ended before the length its header stated, as urllib3 2 does itself
    (urllib3 1 hands on what arrived)."""
    stated, read = response.headers.get("Content-Length", ""), getattr(response.raw, "tell", None)
    if not stated.strip().isdigit() or read is None or response.status_code in (204, 304):
        return  # a reply of no body may state the length of the body it stands for
    if read() < int(stated):
        response.close()
        msg = f"the reply ended after {read()} of the {int(stated)} bytes it announced"
        raise requests.exceptions.ChunkedEncodingError(msg, response=response)


def reply_json(response: requests.Response) -> Any:
    """The JSON value of a reply; ValueError saying why for one that is not JSON or too deeply nested."""
    try:
        return response.json()
    except RecursionError:
        raise ValueError("a reply nested too deeply to read") from None
    except ValueError:
        raise ValueError("a reply that is not JSON") from None


def _proxies(url: str) -> Optional[dict]:
    """No proxy for a loopback address, whatever the environment says: the token stays on the machine."""
    return _NO_PROXY if _is_loopback(_request_target(url)[1] or "") else None


def post_json(url: str, body: dict, timeout=None, deadline: Optional[float] = None) -> requests.Response:
    """POST ``body`` as JSON to ``url`` with a time-out (the link's by default) and a deadline for the
    whole exchange (`REQUEST_DEADLINE` seconds by default, then `requests.Timeout`); refuses an
    address unsafe for tokens.

    Redirects are not followed: the body carries the token, and a redirect would send it on to an
    address that was never checked.
    """
    if not is_safe_address(url):
        msg = (
            "Dashboard requests go only to https addresses, or to http on a loopback address. "
            f"Got {link_address(url)!r} instead."
        )
        raise UnsafeAddressError(msg)
    watch = _Deadline(REQUEST_DEADLINE if deadline is None else deadline)
    with requests.Session() as http:
        adapter = _DeadlineAdapter(watch)
        http.mount("http://", adapter)
        http.mount("https://", adapter)
        return watch.run(lambda: http.post(
            url, json=body, timeout=REQUEST_TIMEOUT if timeout is None else timeout, allow_redirects=False,
            proxies=_proxies(url),
        ))


@in_read_transaction
def _installation_id():
    return ConfigRecord.get(get_session(), ConfigRecord.UUID)


@of_kind("text")
def _check_token(value, name) -> None:
    # The token is a secret: the message names its type, never its value.
    if not isinstance(value, str) or not value:
        raise TypeError(f"The {name!r} argument must be the dashboard's authentication token, a text that is not "
                        f"empty. Got {'an empty text' if isinstance(value, str) else type(value).__name__} instead.")


@checks_arguments(server=text_check("the address of the dashboard server, such as 'https://dashboard.example.com'"),
                  token=_check_token)
def login(server: str, token: str) -> str:
    """Set login details so we start submitting pipeline details
    to the given server

    Arguments:
        server: str, dashboard server to connect to
        token: str, Authentication token to use.
    """
    address = link_address(server)
    _check_link_address(address)
    try:
        response = post_json(urljoin(address, "/api/test-token"), {"token": token})
    except ReplyTooLongError as error:
        raise LoginError(f"Invalid response from the dashboard: {error}") from None
    except requests.RequestException as error:
        raise LoginError(f"Failed to connect to {address}: {error}")
    if response.status_code != 200:
        raise LoginError(f"Invalid authentication token: {response.status_code}")
    try:
        reply = reply_json(response)
    except ValueError as error:
        raise LoginError(f"Invalid response from the dashboard: status {response.status_code} with {error}") from None
    if not isinstance(reply, dict) or "uuid" not in reply:
        raise LoginError("Invalid response from the dashboard")
    if not isinstance(reply["uuid"], str):
        # An installation id is a text; any other value cannot name the dashboard's database.
        raise LoginError(
            "Invalid response from the dashboard: its installation id ('uuid') must be a text. "
            f"Got {shown(reply['uuid'])} instead."
        )
    local_uuid = _installation_id()
    if not isinstance(local_uuid, str):
        raise ValueError("UUID must be a string")
    if reply["uuid"] == local_uuid:
        raise LoginError("Cannot login to the same database!")
    __current_config["server"] = address
    __current_config["token"] = token
    return LOGIN_SUCCESS_MESSAGE


def logout() -> None:
    """Remove authentication config"""
    __current_config["server"] = None
    __current_config["token"] = None


@contextmanager
@checks_arguments(host=text_check("the address of the dashboard server, such as 'https://dashboard.example.com'"),
                  token=_check_token)
def login_using_token(host: str, token: str):
    try:
        yield login(host, token)
    finally:
        logout()


def write_error(message: str) -> None:
    """Write error message to stderr if it's not a repeated error"""
    global __last_error
    if message != __last_error:
        sys.stderr.write(message)
        __last_error = message


def submit_data_to_server(url: str, json_data: dict) -> None:
    """Submit data to the server; a failure of any kind is written once to standard error, never raised."""
    server = __current_config["server"]
    try:
        response = post_json(url, json_data)
    except UnsafeAddressError:
        raise  # nothing was sent: a caller's fault, not the network's
    except Exception as error:  # whatever broke the exchange, the local work goes on
        write_error(FAILED_TO_SUBMIT_MESSAGE.format(url=server, error=error))
        return
    if response.status_code >= 400:
        write_error(FAILED_HTTP_ERROR_MESSAGE.format(url=server, error_code=response.status_code))
    elif response.status_code >= 300:
        # Not followed (the body carries the token): the records did not arrive.
        log.error("The dashboard at %s answered with a redirect (status %d) and did not take the records; "
                  "not sent: %s", server, response.status_code, _record_names(json_data))


def _record_names(json_data: dict) -> str:
    """The records of a pushed object tree, as "table id" texts."""
    tree = json_data.get("record") if isinstance(json_data, dict) else None
    if not isinstance(tree, dict) or not tree:
        return "no record"
    return ", ".join(f"{table} {row_id}" for table, rows in tree.items() for row_id in rows)


def submit_record_to_dashboard(record) -> None:
    """Submit a record to the dashboard"""
    server, token = get_server_config()
    if server is None:
        return
    session = get_session()
    session.add(record)
    tree = create_object_tree(record, exclude={UserRecord})
    submit_data_to_server(urljoin(server, "/api/submit"), {"record": tree, "token": token})


def _is_valid_entry(entry: Any, text_keys, optional_text_keys, present_keys) -> bool:
    if not isinstance(entry, dict) or not all(key in entry for key in present_keys):
        return False
    if not all(isinstance(entry.get(key), str) for key in text_keys):
        return False
    return all(key in entry and isinstance(entry[key], (str, type(None))) for key in optional_text_keys)


def valid_dashboard_entries(
    items: Any,
    kind: str,
    text_keys: Sequence[str] = ("id", "name"),
    optional_text_keys: Sequence[str] = (),
    present_keys: Sequence[str] = (),
) -> List[dict]:
    """The entries of a list fetched from the dashboard that may become local objects.

    An entry must be an object whose ``text_keys`` hold texts, whose ``optional_text_keys`` hold
    texts or null and which has every one of ``present_keys``; the others are skipped with a
    warning, and a reply that is not a list gives no entries.
    """
    if not isinstance(items, list):
        log.warning("The dashboard's %s list is not a list; it is ignored", kind)
        return []
    valid = [entry for entry in items if _is_valid_entry(entry, text_keys, optional_text_keys, present_keys)]
    if len(valid) < len(items):
        log.warning("Skipped %d malformed %s entries of the dashboard's list", len(items) - len(valid), kind)
    return valid
