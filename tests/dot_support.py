"""A strict reader of the DOT subset the segment trees draw, for checking their drawings.

No DOT parser is installed with the suite, so this one reads the subset by the
Graphviz grammar and refuses anything else:

    graph     : "digraph" "{" statement* "}"
    statement : ID "=" ID                      (a graph attribute)
              | ID "[" attribute ("," attribute)* "]"         (a node)
              | ID "->" ID "[" attribute ("," attribute)* "]" (an edge)
    attribute : ID "=" ID
    ID        : a numeral, a name ([A-Za-z_][A-Za-z_0-9]*), or a double-quoted
                string in which a double quote appears only as \\" and every
                backslash starts a two-character escape

Statements are separated by white space (line feeds included). Quoted strings
are returned decoded the way a label reads them: \\" is a double quote,
\\\\ a backslash, \\n a line feed, \\r a carriage return.
"""
import re

_TOKEN = re.compile(
    r'\s*(?:(?P<arrow>->)|(?P<punct>[{}\[\]=,])|(?P<numeral>-?(?:\d+\.?\d*|\.\d+))(?![A-Za-z_])'
    r'|(?P<name>[A-Za-z_][A-Za-z_0-9]*)|(?P<quoted>"(?:[^"\\]|\\[\s\S])*"))'
)
_ESCAPES = {'"': '"', "\\": "\\", "n": "\n", "r": "\r"}


def _decode(quoted):
    body, out, i = quoted[1:-1], [], 0
    while i < len(body):
        if body[i] == "\\":
            nxt = body[i + 1]
            out.append(_ESCAPES.get(nxt, "\\" + nxt))
            i += 2
        else:
            out.append(body[i])
            i += 1
    return "".join(out)


def _tokens(text):
    position, tokens = 0, []
    while True:
        rest = text[position:]
        if not rest.strip():
            return tokens
        match = _TOKEN.match(text, position)
        if match is None or match.end() == position:
            raise ValueError(f"DOT: no token at {position}: {text[position:position + 30]!r}")
        kind = match.lastgroup
        value = match.group(kind)
        tokens.append((kind, _decode(value) if kind == "quoted" else value))
        position = match.end()


class DotGraph:
    def __init__(self):
        self.attributes, self.nodes, self.edges = {}, {}, []


def parse_dot(text):
    """The graph attributes, node attributes and edges of ``text``; ValueError on any deviation."""
    tokens = _tokens(text)
    graph = DotGraph()
    position = 0

    def take(*kinds, value=None):
        nonlocal position
        if position >= len(tokens):
            raise ValueError("DOT: unexpected end")
        kind, found = tokens[position]
        if kind not in kinds or (value is not None and found != value):
            raise ValueError(f"DOT: expected {value or kinds} at token {position}, got {found!r}")
        position += 1
        return found

    def peek():
        return tokens[position] if position < len(tokens) else (None, None)

    def identifier():
        return take("numeral", "name", "quoted")

    def attribute_list():
        take("punct", value="[")
        attributes = {}
        while True:
            key = identifier()
            take("punct", value="=")
            attributes[key] = identifier()
            if peek() == ("punct", "]"):
                take("punct", value="]")
                return attributes
            take("punct", value=",")

    if take("name") != "digraph":
        raise ValueError("DOT: not a digraph")
    take("punct", value="{")
    while peek() != ("punct", "}"):
        first = identifier()
        kind, found = peek()
        if (kind, found) == ("punct", "="):
            take("punct", value="=")
            graph.attributes[first] = identifier()
        elif kind == "arrow":
            take("arrow")
            second = identifier()
            graph.edges.append((first, second, attribute_list()))
        else:
            if first in graph.nodes:
                raise ValueError(f"DOT: node {first} drawn twice")
            graph.nodes[first] = attribute_list()
    take("punct", value="}")
    if position != len(tokens):
        raise ValueError("DOT: text after the graph")
    for source, target, _ in graph.edges:
        if source not in graph.nodes or target not in graph.nodes:
            raise ValueError(f"DOT: edge {source} -> {target} to a node not drawn")
    return graph
