"""Items fetched from the dashboard while the link is open: the project and snapshot lists.

A closed link, a reply that is not status 200, not a JSON object or without the asked member gives
the caller's default; a network error or a body that is not JSON reaches the caller.
"""
from typing import Any, Optional
from urllib.parse import urljoin

from vaxo.saas import get_server_config, is_logged_in, post_json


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
    response = post_json(urljoin(server, url), body)
    if response.status_code != 200:
        return default
    reply = response.json()
    if isinstance(reply, dict) and key in reply:
        return reply[key]
    return default
