"""Anonymous usage reporting: small JSON events posted to a usage-reporting endpoint.

Reporting is off until the user calls `enable_telemetry`; the choice is kept under the
configuration key "telemetry-enabled" of the local database, so it holds for later processes,
and no stored choice means off. An event carries its name, the time, the random installation id
(configuration key "uuid"), a per-process session id, whether the interpreter is interactive,
and the caller's keyword arguments. While reporting is on, the global event handler
`api_event_telemetry` turns the library's events into usage events; it is on the event bus only
then, and its own failures never reach the code that raised the event.

The endpoint is "/api/telemetry" on an address given by a setting: the environment variable
``VAXO_TELEMETRY_DEV_SERVER`` when the package runs from its source files (its ``__file__`` ends
with ".py"), else ``VAXO_TELEMETRY_SERVER``, of which only the scheme, host and port count (user
information, path and query are dropped). There is no built-in address: without the setting
nothing is posted. Posts go only over https, or plain http to a loopback address, with a
time-out of 3 seconds per step and 6 seconds for the whole post, on a pool of daemon threads
that never holds up interpreter exit; at exit the exiting thread waits at most 2 seconds in all
for the posts handed to the pool and then the exit event. Network failures are ignored.
"""
import atexit
import logging
import os
import platform
import queue
import sys
import threading
import time
from collections.abc import Mapping
from typing import Any, Callable, Dict, Optional
from urllib.parse import urljoin

import requests
import shortuuid

import vaxo
from vaxo.db.events import Events, add_global_handler, remove_global_handler
from vaxo.db.migrate import WEB_API_MODULE
from vaxo.db.models import Config as ConfigRecord, get_session
from vaxo.db.models.session import DatabaseUnavailableError, in_read_transaction, in_write_transaction
from vaxo.db.stores.base import attempting_once
from vaxo.saas import link_address, post_json

__all__ = ["enable_telemetry", "disable_telemetry", "send_telemetry"]

log = logging.getLogger(__name__)

TELEMETRY_PATH = "/api/telemetry"
DEV_SERVER_SETTING = "VAXO_TELEMETRY_DEV_SERVER"
SERVER_SETTING = "VAXO_TELEMETRY_SERVER"
# seconds for the connection and for the reply
REQUEST_TIMEOUT = 3.0
# seconds for the whole post
REQUEST_DEADLINE = 6.0
# seconds the exiting interpreter waits for the exit event to be posted
EXIT_WAIT = 2.0

ENABLED_MESSAGE = "Thanks. Telemetry can be disabled with `vaxo.disable_telemetry()`"


def telemetry_endpoint(package_file: str, environ=os.environ) -> Optional[str]:
    """The usage-reporting endpoint for a package loaded from ``package_file``; None without a setting."""
    setting = DEV_SERVER_SETTING if package_file.endswith(".py") else SERVER_SETTING
    address = environ.get(setting)
    # Rebuilt from its parts, as the dashboard link does: the address posted to is the one judged.
    return urljoin(link_address(address), TELEMETRY_PATH) if address else None


class ReportingPool:
    """Worker threads that run the posts handed to `submit`, in order of submission.

    The workers are daemon threads, started on first need: unlike a `ThreadPoolExecutor`, whose
    threads the interpreter joins at exit, a slow endpoint never holds up the exit, and reports
    still waiting then are dropped.
    """

    def __init__(self, max_workers: int = 2, thread_name_prefix: str = "vaxo-telemetry"):
        self._max_workers = max_workers
        self._prefix = thread_name_prefix
        self._tasks = queue.SimpleQueue()
        self._workers = []
        self._lock = threading.Condition()
        self._unfinished = 0
        self._shut_down = False

    def submit(self, function: Callable, *args: Any) -> None:
        with self._lock:
            if self._shut_down:
                raise RuntimeError("cannot schedule new posts after shutdown")
            self._unfinished += 1
            self._tasks.put((function, args))
            if len(self._workers) < self._max_workers:
                worker = threading.Thread(target=self._work, daemon=True,
                                          name=f"{self._prefix}_{len(self._workers)}")
                self._workers.append(worker)
                worker.start()

    def shutdown(self, wait: bool = True) -> None:
        """Take no more posts; the workers stop after the posts already handed over."""
        with self._lock:
            self._shut_down = True
            workers = list(self._workers)
        for _ in workers:
            self._tasks.put(None)
        if wait:
            for worker in workers:
                worker.join()

    def wait_idle(self, timeout: float) -> bool:
        """Wait at most ``timeout`` seconds for the posts handed over to end; whether they have."""
        with self._lock:
            return self._lock.wait_for(lambda: self._unfinished == 0, timeout)

    def _work(self) -> None:
        while True:
            task = self._tasks.get()
            if task is None:
                return
            function, args = task
            try:
                function(*args)
            except Exception:
                log.debug("Usage report failed", exc_info=True)
            with self._lock:
                self._unfinished -= 1
                self._lock.notify_all()


SERVER_ENDPOINT = telemetry_endpoint(vaxo.__file__ or "")
THREADPOOL = ReportingPool()
SID = shortuuid.uuid()
UUID: Optional[str] = None
START_TIME = time.time()


def _shut_down_pool() -> None:
    THREADPOOL.shutdown(wait=False)


atexit.register(_shut_down_pool)

# the dashboard server's own process never reports the library's events
_IN_WEB_API = WEB_API_MODULE in sys.modules
__enabled: Optional[bool] = False if _IN_WEB_API else None


def _read_installation_id(session) -> None:
    global UUID
    UUID = ConfigRecord.get(session, ConfigRecord.UUID)


def _set_handler(enabled: bool) -> None:
    """The usage-reporting handler is on the event bus exactly while reporting is on."""
    if enabled and not _IN_WEB_API:
        add_global_handler(api_event_telemetry)
    else:
        remove_global_handler(api_event_telemetry)


def is_telemetry_enabled() -> bool:
    """Whether usage reporting is on; the stored choice is read once per process.

    The choice is read as the library is imported, which never waits for the database: a single
    attempt, riding out no outage. A database that cannot be used then leaves reporting off for the
    process; the error is for the code that uses the database.
    """
    global __enabled
    if __enabled is None:
        try:
            with attempting_once():
                stored = _stored_choice()
        except DatabaseUnavailableError as error:
            log.debug("Usage reporting is off: %s", error)
            __enabled = False
            return __enabled
        __enabled = stored
        _set_handler(__enabled)
    return __enabled


@in_read_transaction
def _stored_choice() -> bool:
    """The stored choice of usage reporting; the installation id is read with it."""
    session = get_session()
    _read_installation_id(session)
    return ConfigRecord.get(session, ConfigRecord.TELEMETRY_ENABLED) is True


@in_write_transaction
def _store_choice(enabled: bool) -> None:
    session = get_session()
    ConfigRecord.set(session, ConfigRecord.TELEMETRY_ENABLED, enabled)
    if UUID is None:
        _read_installation_id(session)


def enable_telemetry() -> None:
    """Enable telemetry"""
    global __enabled
    __enabled = True
    _store_choice(True)
    _set_handler(True)
    send_telemetry(
        "telemetry-enabled",
        vaxo_version=vaxo.__version__,
        python_version=platform.python_version(),
        platform=sys.platform,
    )
    if hasattr(sys, "ps1"):
        print(ENABLED_MESSAGE)


def disable_telemetry() -> None:
    """Disable telemetry"""
    global __enabled
    __enabled = False
    _set_handler(False)
    _store_choice(False)


def _request(json: Dict[str, Any]) -> None:
    """POST one payload to the endpoint; network failures and a refused address are ignored."""
    if SERVER_ENDPOINT is None:
        return
    try:
        post_json(SERVER_ENDPOINT, json, timeout=REQUEST_TIMEOUT, deadline=REQUEST_DEADLINE)
    except (requests.RequestException, ValueError) as error:
        log.debug("Usage report not delivered: %s", error)


def send_telemetry(event_name: str, **kwargs: Any) -> None:
    """Report one usage event while reporting is on; keyword arguments become keys of the payload."""
    if not is_telemetry_enabled():
        return
    payload = {
        "event_name": event_name,
        "time": time.time(),
        "uuid": UUID,
        "sid": SID,
        "interactive": hasattr(sys, "ps1"),
        **kwargs,
    }
    if event_name == "library-exit":
        payload["value"] = int(time.time() - START_TIME)
        _post_before_exit(payload)
        return
    try:
        THREADPOOL.submit(_request, payload)
    except RuntimeError:
        pass  # the pool is already shut down: the interpreter is exiting


def _post_before_exit(payload: Dict[str, Any]) -> None:
    """Let the posts handed to the pool end, then post the exit event, waiting for both at most
    `EXIT_WAIT` seconds: a slow endpoint must not keep the interpreter from exiting."""
    end = time.monotonic() + EXIT_WAIT
    if isinstance(THREADPOOL, ReportingPool):
        THREADPOOL.wait_idle(EXIT_WAIT)
    poster = threading.Thread(target=_request, args=(payload,), daemon=True, name="vaxo-telemetry-exit")
    poster.start()
    poster.join(max(0.0, end - time.monotonic()))


def _event_name_and_value(event: Events, args: tuple):
    name, value = str(event.value).lower(), None
    if event is Events.DB_RECORD_CREATED:
        if args:
            value = args[0].__tablename__
    elif event is Events.SCAN_STARTED:
        name = f"start-scan-{args[2]}"
        if len(args) >= 2 and isinstance(args[1], Mapping) and "scan" in args[1]:
            value = args[1]["scan"].id
    elif event is Events.SCAN_FINISHED:
        name = "finish-scan"
        if len(args) >= 2 and hasattr(args[1], "id"):
            value = args[1].id
    return name, value


def api_event_telemetry(event: Events, *args: Any) -> None:
    """Report an event of the event bus; a failure here never reaches the code that raised it."""
    try:
        name, value = _event_name_and_value(event, args)
        send_telemetry(name, value=value)
    except Exception:
        log.debug("Usage report of %s skipped", event, exc_info=True)
