"""The WQL that winhost understands: a small, strict reading of

    SELECT * | PROP [, PROP ...] FROM CLASS [WHERE CONDITION]

CONDITION: comparisons joined with AND, OR, NOT and parentheses:
    PROP = != <> < <= > >= LITERAL   (or LITERAL OP PROP)
    PROP [NOT] LIKE 'PATTERN'         (% any run, _ one character,
                                       [abc] [a-z] [^abc] sets, [[] a '[')
    PROP IS [NOT] NULL
LITERAL: '...' or "..." (a backslash makes the next character itself),
a number, TRUE or FALSE.

Comparisons follow the property's CIM type as a Windows host does: strings
compare without regard to case, numbers as numbers (a quoted number is
taken as one), booleans against TRUE/FALSE, 'true'/'false' or 0/1,
references as object paths (server and namespace dropped, the key values
compared whatever their quotes). A null value matches no comparison (only
IS NULL). Anything else -- an unknown property, a literal that does not fit
the type, a word out of place -- is an invalid query (WqlError).
"""
import re

CIM_STRING, CIM_DATETIME, CIM_REFERENCE, CIM_CHAR16 = 8, 101, 102, 103
CIM_BOOLEAN = 11
CIM_REALS = (4, 5)
CIM_INTEGERS = (16, 17, 2, 18, 3, 19, 20, 21)
CIM_ARRAY_FLAG = 0x2000

KEYWORDS = {"select", "from", "where", "and", "or", "not", "like", "is", "null", "true", "false"}


class WqlError(Exception):
    """A query a Windows host refuses with WBEM_E_INVALID_QUERY."""


_TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<number>[+-]?[0-9]+(?:\.[0-9]+)?(?![A-Za-z_0-9]))
  | (?P<name>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<op><>|!=|<=|>=|=|<|>)
  | (?P<punct>[(),*])
  | (?P<quote>['"])
""", re.VERBOSE)


def tokens(text):
    """(kind, value) pairs; kind one of number name op punct string."""
    out = []
    i = 0
    while i < len(text):
        m = _TOKEN.match(text, i)
        if m is None:
            raise WqlError("unexpected character %r at %d" % (text[i], i))
        kind = m.lastgroup
        if kind == "quote":
            quote = m.group(kind)
            j = m.end()
            value = []
            while True:
                if j >= len(text):
                    raise WqlError("unterminated string at %d" % i)
                c = text[j]
                if c == "\\":
                    if j + 1 >= len(text):
                        raise WqlError("unterminated string at %d" % i)
                    value.append(text[j + 1])
                    j += 2
                elif c == quote:
                    j += 1
                    break
                else:
                    value.append(c)
                    j += 1
            out.append(("string", "".join(value)))
            i = j
            continue
        if kind != "space":
            value = m.group(kind)
            if kind == "name" and value.lower() in KEYWORDS:
                out.append(("keyword", value.lower()))
            else:
                out.append((kind, value))
        i = m.end()
    return out


class Query:
    def __init__(self, properties, class_name, where):
        self.properties = properties  # names as written, or None for *
        self.class_name = class_name
        self.where = where            # a condition tree, or None


class _Parser:
    def __init__(self, text):
        self.toks = tokens(text)
        self.pos = 0

    def peek(self, offset=0):
        p = self.pos + offset
        return self.toks[p] if p < len(self.toks) else (None, None)

    def take(self, kind=None, value=None):
        tok = self.peek()
        if tok[0] is None or (kind and tok[0] != kind) or (value and tok[1] != value):
            raise WqlError("expected %s, found %r" % (value or kind, tok[1]))
        self.pos += 1
        return tok

    def at(self, kind, value=None):
        tok = self.peek()
        return tok[0] == kind and (value is None or tok[1] == value)

    def query(self):
        self.take("keyword", "select")
        if self.at("punct", "*"):
            self.take()
            props = None
        else:
            props = [self.take("name")[1]]
            while self.at("punct", ","):
                self.take()
                props.append(self.take("name")[1])
        self.take("keyword", "from")
        cls = self.take("name")[1]
        where = None
        if self.at("keyword", "where"):
            self.take()
            where = self.disjunction()
        if self.peek()[0] is not None:
            raise WqlError("unexpected %r after the query" % (self.peek()[1],))
        return Query(props, cls, where)

    def disjunction(self):
        node = self.conjunction()
        while self.at("keyword", "or"):
            self.take()
            node = ("or", node, self.conjunction())
        return node

    def conjunction(self):
        node = self.negation()
        while self.at("keyword", "and"):
            self.take()
            node = ("and", node, self.negation())
        return node

    def negation(self):
        if self.at("keyword", "not"):
            self.take()
            return ("not", self.negation())
        if self.at("punct", "("):
            self.take()
            node = self.disjunction()
            self.take("punct", ")")
            return node
        return self.comparison()

    def literal(self):
        kind, value = self.peek()
        if kind == "string":
            self.take()
            return ("string", value)
        if kind == "number":
            self.take()
            return ("number", value)
        if kind == "keyword" and value in ("true", "false"):
            self.take()
            return ("boolean", value == "true")
        raise WqlError("expected a value, found %r" % (value,))

    def comparison(self):
        if self.at("name"):
            prop = self.take()[1]
            if self.at("keyword", "is"):
                self.take()
                negate = False
                if self.at("keyword", "not"):
                    self.take()
                    negate = True
                self.take("keyword", "null")
                return ("isnull", prop, negate)
            negate = False
            if self.at("keyword", "not"):
                self.take()
                negate = True
                if not self.at("keyword", "like"):
                    raise WqlError("NOT must be followed by LIKE here")
            if self.at("keyword", "like"):
                self.take()
                kind, pattern = self.take("string")
                return ("like", prop, pattern, negate)
            op = self.take("op")[1]
            return ("cmp", prop, "!=" if op == "<>" else op, self.literal())
        lit = self.literal()
        op = self.take("op")[1]
        prop = self.take("name")[1]
        flipped = {"<": ">", ">": "<", "<=": ">=", ">=": "<=", "<>": "!="}.get(op, op)
        return ("cmp", prop, flipped, lit)


def parse(text):
    """A Query, or WqlError."""
    return _Parser(text).query()


# --- Matching ----------------------------------------------------------------

def like_regex(pattern):
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "%":
            out.append(".*")
        elif c == "_":
            out.append(".")
        elif c == "[":
            end = pattern.find("]", i + 2)
            if end < 0:
                raise WqlError("unbalanced [ in LIKE pattern %r" % pattern)
            body = pattern[i + 1:end]
            negate = body.startswith("^")
            if negate:
                body = body[1:]
            items = []
            k = 0
            while k < len(body):
                if k + 2 < len(body) and body[k + 1] == "-":
                    items.append(re.escape(body[k]) + "-" + re.escape(body[k + 2]))
                    k += 3
                else:
                    items.append(re.escape(body[k]))
                    k += 1
            out.append("[" + ("^" if negate else "") + "".join(items) + "]")
            i = end
        else:
            out.append(re.escape(c))
        i += 1
    return re.compile("".join(out) + r"\Z", re.IGNORECASE | re.DOTALL)


def _path_value(text, i):
    """A key value of an object path at text[i]: quoted or bare; returns
    (value, next index)."""
    if i < len(text) and text[i] in "'\"":
        quote = text[i]
        j = i + 1
        out = []
        while j < len(text) and text[j] != quote:
            if text[j] == "\\" and j + 1 < len(text):
                j += 1
            out.append(text[j])
            j += 1
        if j >= len(text):
            raise ValueError("unterminated")
        return "".join(out), j + 1
    j = i
    while j < len(text) and text[j] != ",":
        j += 1
    return text[i:j].strip(), j


def object_path(text):
    """An object path as something to compare: (class, ((key, value), ...)),
    both without regard to case; server and namespace dropped. Text that
    is no path compares as itself."""
    try:
        rest = text
        if rest.startswith("\\\\") or rest.startswith("//"):
            colon = rest.index(":")
            rest = rest[colon + 1:]
        elif ":" in rest.split(".")[0]:
            rest = rest.split(":", 1)[1]
        m = re.match(r"\s*([A-Za-z_][A-Za-z_0-9]*)\s*", rest)
        cls = m.group(1).lower()
        i = m.end()
        keys = []
        if i < len(rest) and rest[i] == "=":
            if rest[i + 1:].strip() != "@":
                raise ValueError("bad singleton")
        elif i < len(rest):
            if rest[i] != ".":
                raise ValueError("no key list")
            i += 1
            while True:
                km = re.match(r"\s*([A-Za-z_][A-Za-z_0-9]*)\s*=\s*", rest[i:])
                if km is None:
                    raise ValueError("bad key")
                value, i = _path_value(rest, i + km.end())
                keys.append((km.group(1).lower(), value.casefold()))
                if i >= len(rest):
                    break
                if rest[i] != ",":
                    raise ValueError("junk after key")
                i += 1
        return (cls, tuple(sorted(keys)))
    except (ValueError, AttributeError, IndexError):
        return ("", ((None, text.casefold()),))


def _number(text):
    try:
        return int(text)
    except ValueError:
        return float(text)


_ORDER = {"=": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b,
          ">": lambda a, b: a > b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b}


def _coerce(cim_type, op, literal, prop):
    """The literal as a value of the property's type, and a function that
    turns an instance's value into one comparable with it."""
    kind, value = literal
    if cim_type & CIM_ARRAY_FLAG:
        raise WqlError("%s is an array" % prop)
    if cim_type in CIM_INTEGERS or cim_type in CIM_REALS:
        if kind == "number":
            return _number(value), _number_of
        if kind == "string":
            try:
                return _number(value.strip()), _number_of
            except ValueError:
                raise WqlError("%r is no number for %s" % (value, prop)) from None
        raise WqlError("a boolean for the number %s" % prop)
    if cim_type == CIM_BOOLEAN:
        if op not in ("=", "!="):
            raise WqlError("%s is a boolean" % prop)
        if kind == "boolean":
            return value, bool
        if kind == "string" and value.lower() in ("true", "false"):
            return value.lower() == "true", bool
        if kind == "number" and value in ("0", "1", "-1"):
            return value != "0", bool
        raise WqlError("%r is no boolean for %s" % (value, prop))
    if cim_type == CIM_REFERENCE:
        if op not in ("=", "!=") or kind != "string":
            raise WqlError("an object path is compared with = or != to a string")
        return object_path(value), object_path
    if kind != "string":
        raise WqlError("%s is compared with a string" % prop)
    if cim_type == CIM_CHAR16:
        return value.casefold(), lambda v: (chr(v) if isinstance(v, int) else str(v)).casefold()
    return value.casefold(), lambda v: str(v).casefold()


def _number_of(v):
    return v if isinstance(v, (int, float)) else _number(str(v))


def compile_condition(node, types):
    """A function instance -> True/False/None (unknown: a null was
    compared) for the condition `node`, the properties' CIM types in
    `types` ({lower-case name: (name, cim type)}). WqlError for a
    condition the class cannot answer."""
    what = node[0]
    if what in ("and", "or"):
        left, right = compile_condition(node[1], types), compile_condition(node[2], types)
        if what == "and":
            def both(inst):
                a, b = left(inst), right(inst)
                if a is False or b is False:
                    return False
                return None if a is None or b is None else True
            return both
        def either(inst):
            a, b = left(inst), right(inst)
            if a is True or b is True:
                return True
            return None if a is None or b is None else False
        return either
    if what == "not":
        inner = compile_condition(node[1], types)
        return lambda inst: None if inner(inst) is None else not inner(inst)
    prop = node[1]
    if prop.lower() not in types:
        raise WqlError("no property %s" % prop)
    name, cim_type = types[prop.lower()]
    if what == "isnull":
        negate = node[2]
        return lambda inst: (inst.get(name) is None) != negate
    if what == "like":
        if cim_type & CIM_ARRAY_FLAG or cim_type not in (CIM_STRING, CIM_DATETIME, CIM_CHAR16):
            raise WqlError("LIKE on %s, which is no string" % prop)
        regex, negate = like_regex(node[2]), node[3]

        def like(inst):
            v = inst.get(name)
            if v is None:
                return None
            return bool(regex.match(str(v))) != negate
        return like
    op, literal = node[2], node[3]
    wanted, convert = _coerce(cim_type, op, literal, prop)
    test = _ORDER[op]

    def compare(inst):
        v = inst.get(name)
        if v is None:
            return None
        try:
            return test(convert(v), wanted)
        except (ValueError, TypeError):
            return False
    return compare
