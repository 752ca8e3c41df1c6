"""A TCP relay between the library and a database server, which the test controls.

`Relay` listens on a free port of 127.0.0.1 and passes every connection's bytes on to the server and
back. The test can make the network fail the ways a real one does: `stall` holds every byte in both
directions (a frozen path; `flow` lets them pass again), `down` cuts every connection and refuses new
ones (`up` takes them again), and `at` arms one fault for the next client message that holds a text
(a COMMIT, after some statement): the message is cut before it reaches the server, or it reaches the
server and its answer is lost (with the server gone from then on, if wanted; an action of the test's
may run while the answer is held), or the answer reaches the client and the connection is cut right
after. `replace` rewrites the next message holding a text (a statement made to fail), and `redirect`
leads new connections to another server (a failover).
"""
import socket
import threading
from dataclasses import dataclass
from typing import Callable, List, Optional

# What an armed fault does to the message it met.
CUT_BEFORE = "cut before"  # the server never gets the message
ANSWER_LOST = "answer lost"  # the server gets it and answers; the answer never reaches the client
CUT_AFTER = "cut after"  # the answer reaches the client, then the connection is cut
STALL_AFTER = "stall after"  # the server gets it; its answer is held until `flow`
GONE_AFTER = "gone after"  # the server gets it and answers; the relay goes `down` before the answer passes

_REPLACE = "replace"  # the message's text is replaced (`Relay.replace`)

_CHUNK = 65536


@dataclass
class _Fault:
    action: str
    at: bytes
    after: Optional[bytes]
    armed: bool  # the message "after" was seen (or none is awaited)
    met: threading.Event
    then: Optional[Callable[[], None]] = None  # run once the server answered, the answer held meanwhile
    by: Optional[bytes] = None  # the text that replaces ``at`` in the message (`replace`)


class _Pair:
    """One connection through the relay: the client's socket and the server's."""

    def __init__(self, relay: "Relay", client: socket.socket, server: socket.socket):
        self.relay, self.client, self.server = relay, client, server
        self.answer_fault: Optional[str] = None  # set by the client side, acted on by the server side
        self.answer_then: Optional[Callable[[], None]] = None
        self.closed = threading.Event()

    def close(self) -> None:
        self.closed.set()
        for end in (self.client, self.server):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            end.close()

    def pump(self, source: socket.socket, target: socket.socket, from_client: bool) -> None:
        try:
            while not self.closed.is_set():
                data = source.recv(_CHUNK)
                if not data:
                    break
                self.relay.wait_while_stalled(self)
                if from_client:
                    fault = self.relay.fault_for(data)
                    action = None if fault is None else fault.action
                    if action == CUT_BEFORE:
                        break
                    if action == _REPLACE:
                        data = data.replace(fault.at, fault.by)
                    elif action is not None:
                        self.answer_fault, self.answer_then = action, fault.then
                    target.sendall(data)
                    continue
                if self.answer_then is not None:
                    self.answer_then()
                    self.answer_then = None
                if self.answer_fault == ANSWER_LOST:
                    break
                if self.answer_fault == GONE_AFTER:
                    self.relay.down()
                    break
                if self.answer_fault == STALL_AFTER:
                    self.answer_fault = None
                    self.relay.stall()
                    self.relay.wait_while_stalled(self)
                target.sendall(data)
                if self.answer_fault == CUT_AFTER:
                    break
        except OSError:
            pass
        self.close()


class Relay:
    """See the module's description; ``port`` is the server's."""

    def __init__(self, port: int, host: str = "127.0.0.1"):
        self.target = (host, port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.pairs: List[_Pair] = []
        self.faults: List[_Fault] = []
        self.lock = threading.Lock()
        self.flowing = threading.Event()
        self.flowing.set()
        self.refusing = False
        self.stopped = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def url_of(self, dsn: str) -> str:
        """``dsn`` (a URL of the server) leading through the relay instead."""
        host, port = self.target
        return dsn.replace(f"@{host}:{port}/", f"@127.0.0.1:{self.port}/")

    def _accept(self) -> None:
        self.listener.settimeout(0.05)
        while not self.stopped.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            if self.refusing:
                client.close()
                continue
            try:
                server = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            pair = _Pair(self, client, server)
            with self.lock:
                self.pairs.append(pair)
            threading.Thread(target=pair.pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=pair.pump, args=(server, client, False), daemon=True).start()

    def at(self, text: str, action: str, after: Optional[str] = None,
           then: Optional[Callable[[], None]] = None) -> threading.Event:
        """Arm ``action`` for the next client message holding ``text`` (once a message holding ``after``
        went by, when given); the event is set once the fault met its message. ``then`` runs once the
        server answered that message, before the answer meets the fault."""
        return self._arm(_Fault(action, text.encode(), None if after is None else after.encode(), after is None,
                                threading.Event(), then))

    def replace(self, text: str, by: str, after: Optional[str] = None) -> threading.Event:
        """Replace ``text`` by ``by`` (of as many bytes) in the next client message holding it (once a
        message holding ``after`` went by, when given)."""
        if len(text.encode()) != len(by.encode()):
            raise ValueError("a replacement keeps the message's length")
        return self._arm(_Fault(_REPLACE, text.encode(), None if after is None else after.encode(), after is None,
                                threading.Event(), by=by.encode()))

    def _arm(self, fault: _Fault) -> threading.Event:
        with self.lock:
            self.faults.append(fault)
        return fault.met

    def redirect(self, port: int, host: str = "127.0.0.1") -> None:
        """Lead the connections made from now on to the server at ``port``."""
        self.target = (host, port)

    def fault_for(self, data: bytes) -> Optional[_Fault]:
        with self.lock:
            for fault in self.faults:
                if not fault.armed and fault.after in data:
                    fault.armed = True
                if fault.armed and fault.at in data and (fault.after is None or fault.after not in data):
                    self.faults.remove(fault)
                    fault.met.set()
                    return fault
        return None

    def stall(self) -> None:
        self.flowing.clear()

    def flow(self) -> None:
        self.flowing.set()

    def wait_while_stalled(self, pair: _Pair) -> None:
        while not self.flowing.wait(0.05):
            if pair.closed.is_set():
                raise OSError("closed while stalled")

    def down(self) -> None:
        """Cut every connection and refuse new ones, as a server that went away."""
        self.refusing = True
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for pair in pairs:
            pair.close()

    def up(self) -> None:
        self.refusing = False

    def close(self) -> None:
        self.stopped.set()
        self.flow()
        self.down()
        self.listener.close()
