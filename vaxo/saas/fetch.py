"""Items fetched from the dashboard while the link is open: the project and snapshot lists.

A closed link, a reply that is not status 200, too long, not JSON (or nested too deeply to read),
not a JSON object or without the asked member gives the caller's default; the faults of a reply
are logged as warnings. A network error reaches the caller.
"""
import logging
from typing import Any, Optional
from urllib.parse import urljoin

from vaxo.saas import ReplyTooLongError, get_server_config, is_logged_in, post_json, reply_json

log = logging.getLogger(__name__)


def fetch_item(url: str, key: str, default: Any = None, args: Optional[dict] = None) -> Optional[Any]:
    """Get an item from the server if logged in

    Arguments:
        url: Relative URL on the remote server
        key: Key to get from the response
        default: Default value to return if invalid or not logged in.
    """
    if not is_logged_in():
        return default
    server, token = get_server_config()
    body = {"token": token}
    if args is not None:
        body.update(args)
    try:
        response = post_json(urljoin(server, url), body)
    except ReplyTooLongError as error:
        log.warning("The dashboard's reply to %s is ignored: %s", url, error)
        return default
    if response.status_code != 200:
        return default
    try:
        reply = reply_json(response)
    except ValueError as error:
        log.warning("The dashboard's reply to %s is ignored: %s", url, error)
        return default
    if isinstance(reply, dict) and key in reply:
        return reply[key]
    return default
