#!/usr/bin/env python3
"""Renames named constants to UPPER_SNAKE_CASE across the tree.

A named constant is a variable declared constexpr, or const (the object itself, not only
what it points to), at namespace scope, or static constexpr / static const at class scope.
One whose name is kCamelCase or lower_snake_case breaks the naming rule of the README; this
tool finds every such constant in the C and C++ files of the tree, computes its
UPPER_SNAKE_CASE name and rewrites each use of it as a whole token (in code, in preprocessor
lines, and in comments where the old spelling can only mean the constant). String literals
are never touched.

It is conservative: a spelling is renamed only when every token of that spelling in the
tree is a declaration of such a constant or a plain use of one (not a member access, not a
call, not the declaration of a variable, parameter, member, enumerator or macro of the same
spelling), and when the new spelling is used nowhere yet (no identifier, macro of the tree
or of the system headers it includes, nor macro the build files define). Everything it leaves is
listed for manual handling, with the reason and where.

    tools/rename_constants.py --dry-run     # list old -> new and what is left
    tools/rename_constants.py               # apply
"""

import argparse
import json
import os
import re
import subprocess
import sys
from collections import defaultdict

SOURCE_DIRS = ("src", "machine", "efi-app", "tests", "tools", "bench")
SOURCE_EXTS = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc")

# Spellings that belong to an outside interface (UEFI, virtio, ACPI, USB, the
# verification library's API) keep their spelling whatever their form.
KEEP = re.compile(r"^(EFI|VIRTIO|ACPI|USB|AVB|Avb|avb_|g[A-Z]|mEfi)")
UPPER = re.compile(r"^[A-Z][A-Z0-9_]*$")
KCAMEL = re.compile(r"^k[A-Z0-9][A-Za-z0-9]*$")
LOWER = re.compile(r"^[a-z][a-z0-9_]*$")

KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not
not_eq nullptr operator or or_eq private protected public register reinterpret_cast requires
return short signed sizeof static static_assert static_cast struct switch template this
thread_local throw true try typedef typeid typename union unsigned using virtual void
volatile wchar_t while xor xor_eq
""".split())
TYPE_WORDS = set("auto bool char char8_t char16_t char32_t double float int long short signed "
                 "unsigned void wchar_t const volatile struct class enum union typename".split())
# Words after which a name is an expression, not a declared name.
EXPR_WORDS = set("return case sizeof alignof decltype throw co_return co_yield else do new "
                 "delete typeid not and or xor bitand bitor compl goto".split())

# ---------------------------------------------------------------------------------------
# Lexer


class Tok:
    __slots__ = ("kind", "text", "start", "end", "line", "pp", "scope")

    def __init__(self, kind, text, start, end, line, pp):
        self.kind, self.text, self.start, self.end, self.line, self.pp = (
            kind, text, start, end, line, pp)
        self.scope = None

    def __repr__(self):
        return f"{self.kind}:{self.text!r}@{self.line}"


PUNCTS = sorted("""
%:%: ... <=> <<= >>= -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= :: ## .* ->*
{ } [ ] ( ) ; : , . ? ~ ! + - * / % ^ & | = < > #
""".split(), key=len, reverse=True)
IDENT_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NUMBER_RE = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z]|[0-9A-Za-z_.])*")
RAW_RE = re.compile(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(')
STR_PREFIX_RE = re.compile(r'(?:u8|u|U|L)?(["\'])')


def lex(src):
    toks = []
    i, n, line = 0, len(src), 1
    at_line_start = True
    in_pp = False
    while i < n:
        c = src[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            in_pp = False
            continue
        if c == "\\" and i + 1 < n and src[i + 1] == "\n":
            line += 1
            i += 2
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "/" and src.startswith("//", i):
            j = i
            while j < n and src[j] != "\n":
                if src[j] == "\\" and j + 1 < n and src[j + 1] == "\n":
                    j += 1
                j += 1
            toks.append(Tok("comment", src[i:j], i, j, line, in_pp))
            line += src.count("\n", i, j)
            i = j
            continue
        if c == "/" and src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            toks.append(Tok("comment", src[i:j], i, j, line, in_pp))
            line += src.count("\n", i, j)
            i = j
            continue
        if c == "#" and at_line_start:
            in_pp = True
        at_line_start = False
        m = RAW_RE.match(src, i)
        if m:
            close = ")" + m.group(1) + '"'
            j = src.find(close, m.end())
            j = n if j < 0 else j + len(close)
            toks.append(Tok("string", src[i:j], i, j, line, in_pp))
            line += src.count("\n", i, j)
            i = j
            continue
        m = STR_PREFIX_RE.match(src, i)
        if m:
            q = m.group(1)
            j = m.end()
            while j < n and src[j] != q and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            j = min(j + 1, n)
            toks.append(Tok("string", src[i:j], i, j, line, in_pp))
            i = j
            continue
        m = IDENT_RE.match(src, i)
        if m:
            toks.append(Tok("ident", m.group(0), i, m.end(), line, in_pp))
            i = m.end()
            continue
        m = NUMBER_RE.match(src, i)
        if m:
            toks.append(Tok("number", m.group(0), i, m.end(), line, in_pp))
            i = m.end()
            continue
        for p in PUNCTS:
            if src.startswith(p, i):
                toks.append(Tok("punct", p, i, i + len(p), line, in_pp))
                i += len(p)
                break
        else:
            toks.append(Tok("punct", c, i, i + 1, line, in_pp))
            i += 1
    return toks


# ---------------------------------------------------------------------------------------
# Declarations of named constants


class Decl:
    def __init__(self, path, tok, scope, name, owner):
        self.path, self.tok, self.scope, self.name = path, tok, scope, name
        self.owner = owner  # the Scope object of the class that declares it, or None


class Scope:
    def __init__(self, kind, name="", func=False):
        self.kind, self.name, self.func = kind, name, func
        self.depth = 0  # open ( and [ of the statement being read
        self.head = []
        self.inner = False  # opened inside ( or [ of a statement
        self.first = self.last = None  # the file's first and last token of the body


def strip_noise(head):
    """Drops template<...> prefixes, attributes and alignas(...) from a declaration."""
    out, i = [], 0
    while i < len(head):
        t = head[i]
        if t.text == "template" and i + 1 < len(head) and head[i + 1].text == "<":
            depth, i = 0, i + 1
            while i < len(head):
                if head[i].text == "<":
                    depth += 1
                elif head[i].text == ">":
                    depth -= 1
                elif head[i].text == ">>":
                    depth -= 2
                i += 1
                if depth <= 0:
                    break
            continue
        if t.text in ("alignas", "__attribute__", "__declspec", "_Alignas") and i + 1 < len(
                head) and head[i + 1].text == "(":
            depth, i = 0, i + 1
            while i < len(head):
                depth += {"(": 1, ")": -1}.get(head[i].text, 0)
                i += 1
                if depth == 0:
                    break
            continue
        if t.text == "[" and i + 1 < len(head) and head[i + 1].text == "[":
            depth = 0
            while i < len(head):
                depth += {"[": 1, "]": -1}.get(head[i].text, 0)
                i += 1
                if depth == 0:
                    break
            continue
        out.append(t)
        i += 1
    return out


def top_level(tokens):
    """Yields (index, token) of the tokens outside () [] and template arguments."""
    depth = 0
    angle = 0
    for i, t in enumerate(tokens):
        x = t.text
        if x in ("(", "["):
            depth += 1
            continue
        if x in (")", "]"):
            depth -= 1
            continue
        if depth:
            continue
        if x == "<" and i > 0 and tokens[i - 1].kind == "ident" and tokens[i - 1].text not in KEYWORDS:
            angle += 1
            continue
        if angle and x == ">":
            angle -= 1
            continue
        if angle and x == ">>":
            angle = max(0, angle - 2)
            continue
        if angle:
            continue
        yield i, t


def is_const_object(spec, in_class):
    texts = [t.text for _, t in top_level(spec)]
    if any(x in texts for x in ("using", "typedef", "friend", "return", "static_assert",
                                "operator", "namespace", "goto", "mutable")):
        return False
    if in_class and "static" not in texts and "constexpr" not in texts:
        return False  # a const data member of each object, not a named constant
    if "constexpr" in texts:
        return True
    if "const" not in texts:
        return False
    stars = [i for i, x in enumerate(texts) if x in ("*", "&", "&&")]
    if not stars:
        return True
    return "const" in texts[stars[-1] + 1:]


def declared_names(head, in_class):
    """The names a namespace- or class-scope statement declares as constants."""
    head = strip_noise(head)
    if not head or head[0].kind != "ident":
        return []
    top = list(top_level(head))
    # The first declarator ends at the first top-level '=', brace initializer, '[' or end.
    names = []
    end_idx = next((i for i, t in top if t.text in ("=", "{}", ",")), None)
    # '[' opens a bracket, so top_level does not yield it; find the first one directly.
    first_bracket = next((i for i, t in enumerate(head) if t.text == "["), None)
    cands = [x for x in (end_idx, first_bracket, len(head)) if x is not None]
    end = min(cands)
    if end == 0 or head[end - 1].kind != "ident" or head[end - 1].text in KEYWORDS:
        return []
    spec = head[:end - 1]
    if not spec or not is_const_object(spec, in_class):
        return []
    if any(t.text in ("(", ")") for t in spec):
        return []
    names.append(head[end - 1])
    # Further declarators: ", name =" / ", name{" / ", name[" / ", name" at top level.
    for i, t in top:
        if i <= end or t.text != ",":
            continue
        if i + 1 < len(head) and head[i + 1].kind == "ident" and head[i + 1].text not in KEYWORDS:
            nxt = head[i + 2].text if i + 2 < len(head) else ";"
            if nxt in ("=", "{}", "[", ",", ";"):
                names.append(head[i + 1])
    return names


def classify_brace(head):
    """What a '{' opens after the statement head `head` at namespace or class scope."""
    h = strip_noise(head)
    texts = [t.text for t in h]
    if "namespace" in texts and "=" not in texts:
        return "ns", ""
    if len(h) == 2 and texts[0] == "extern" and h[1].kind == "string":
        return "ns", ""
    if not h:
        return "other", ""
    tl = [t.text for _, t in top_level(h)]
    if "=" not in tl and "(" not in texts:
        for i, x in enumerate(texts):
            if x in ("struct", "class", "union"):
                name = texts[i + 1] if i + 1 < len(texts) and h[i + 1].kind == "ident" else ""
                return "class", name
            if x == "enum":
                return "enum", ""
    return "other", ""


def emit(path, sc, stack, decls):
    for name_tok in declared_names(sc.head, sc.kind == "class"):
        owner = sc if sc.kind == "class" and sc.name else None
        decls.append(Decl(path, name_tok, sc.kind, name_tok.text, owner))


def scan_decls(path, toks):
    """Finds the named constants a file declares; marks each code token with its scope.

    A brace opens a namespace, a class, an enum or something else (a function body, an
    initializer, a lambda); only statements read at namespace and class scope can declare
    named constants. When an initializer closes, its statement goes on (with a "{}" in
    its place); when a function body closes, the statement ends."""
    decls = []
    stack = [Scope("ns")]
    for pos, t in enumerate(toks):
        if t.kind == "comment" or t.pp:
            continue
        sc = stack[-1]
        t.scope = sc.kind
        x = t.text
        is_p = t.kind == "punct"
        if sc.kind in ("other", "enum"):
            if is_p and x == "{":
                stack.append(Scope("other"))
                stack[-1].inner = True
            elif is_p and x == "}":
                closed = stack.pop()
                closed.last = pos
                if len(stack) == 0:
                    stack.append(Scope("ns"))
                outer = stack[-1]
                if outer.kind in ("ns", "class"):
                    if closed.kind == "enum" or closed.func:
                        outer.head = []
                    else:
                        outer.head.append(Tok("punct", "{}", t.start, t.end, t.line, False))
            continue
        if is_p and x in ("(", "["):
            sc.depth += 1
            sc.head.append(t)
            continue
        if is_p and x in (")", "]"):
            sc.depth = max(0, sc.depth - 1)
            sc.head.append(t)
            continue
        if is_p and x == "{":
            if sc.depth > 0:
                new = Scope("other")
                new.inner = True
                stack.append(new)
                continue
            kind, name = classify_brace(sc.head)
            if kind == "other":
                h = strip_noise(sc.head)
                tl = [u.text for _, u in top_level(h)]
                func = any(u.text == "(" for u in h) and "=" not in tl
                new = Scope("other", func=func)
                new.inner = False
                new.first = pos
                if func:
                    # An out-of-line member function: unqualified names in it may be
                    # members of the classes named before '::' in its head.
                    new.quals = {h[k - 1].text for k in range(1, len(h)) if h[k].text == "::"}
                    FUNC_BODIES[path].append(new)
                stack.append(new)
            else:
                new = Scope(kind, name)
                new.inner = False
                new.first = pos
                if kind == "class":
                    CLASS_NAMES[name] += 1
                stack.append(new)
                sc.head = []
            continue
        if is_p and x == "}":
            if len(stack) > 1:
                stack.pop().last = pos
            stack[-1].head = []
            continue
        if is_p and x == ";" and sc.depth == 0:
            emit(path, sc, stack, decls)
            sc.head = []
            continue
        if (is_p and x == ":" and len(sc.head) == 1
                and sc.head[0].text in ("public", "private", "protected")):
            sc.head = []
            continue
        sc.head.append(t)
    balanced = len(stack) == 1
    return decls, balanced


FUNC_BODIES = defaultdict(list)  # file -> function bodies at namespace scope
CLASS_NAMES = defaultdict(int)  # class name -> how many class bodies of that name the tree has

# ---------------------------------------------------------------------------------------
# Names


def upper_name(name):
    """The UPPER_SNAKE_CASE spelling of a kCamelCase or lower_snake_case name, or None."""
    if KCAMEL.match(name):
        body = name[1:]
        body = re.sub(r"([KMGT])iB", r"\1ib", body)  # KiB, MiB, GiB are one word
        body = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", body)
        body = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", body)
        new = body.upper()
    elif LOWER.match(name):
        new = name.upper()
    else:
        return None
    if not re.match(r"^[A-Z][A-Z0-9_]*$", new) or "__" in new or new.endswith("_"):
        return None
    return new


def breaks_rule(name):
    return not UPPER.match(name) and not KEEP.match(name)


# ---------------------------------------------------------------------------------------
# Uses


def conflict_reason(toks, i, decl_ids):
    """Why the token toks[i] (a code token) may name something other than a constant."""
    t = toks[i]
    if id(t) in decl_ids:
        return None

    def prev(k):
        j = i
        for _ in range(k):
            j -= 1
            while j >= 0 and toks[j].kind == "comment":
                j -= 1
        return toks[j] if j >= 0 else None

    def nxt():
        j = i + 1
        while j < len(toks) and toks[j].kind == "comment":
            j += 1
        return toks[j] if j < len(toks) else None

    p1, p2, p3, n1 = prev(1), prev(2), prev(3), nxt()
    pt = p1.text if p1 else ""
    nt = n1.text if n1 else ""
    if t.pp:
        # The name of a macro, or one of its parameters.
        line_toks = [u for u in toks if u.pp and u.line == t.line]
        if p1 and p1.text == "define" and p2 and p2.text == "#":
            return "macro of the same spelling"
        if any(u.text == "define" for u in line_toks[:2]) and pt in ("(", ",") and nt in (")", ","):
            k = line_toks.index(t) if t in line_toks else -1
            if k >= 0 and "(" in [u.text for u in line_toks[2:k]] and ")" not in [
                    u.text for u in line_toks[3:k]]:
                return "macro parameter of the same spelling"
        return None
    if pt in (".", "->", ".*", "->*"):
        return "member access"
    if nt == "(":
        return "called, or declared as a function or member"
    if t.scope == "enum" and pt in ("{", ","):
        return "enumerator of the same spelling"
    decl_next = ("=", ";", ",", ")", "[", "{", "(", ":")
    if p1 and ((p1.kind == "ident" and pt not in EXPR_WORDS) or pt in TYPE_WORDS) and nt in decl_next:
        return "declared as a variable, parameter or member"
    if pt == ">" and nt in ("=", "{", ";", "["):
        return "declared as a variable, parameter or member"
    if pt in ("*", "&", "&&") and p2 and (p2.kind == "ident" or p2.text == ">") and nt in (
            "=", ";", ",", ")", "[", "{"):
        p3t = p3.text if p3 else ";"
        if p3 is None or p3t in (";", "{", "}", "(", ",", ":", "::", "const", "static",
                                 "constexpr", "inline", "extern", "volatile", "<"):
            return "declared as a pointer or reference"
    return None


def qualified_uses(name, ds, uses, tokens, decl_ids):
    """For a spelling that also names other things: when every constant of that spelling
    is a static member of a class whose name is unique in the tree, the uses that surely
    mean one of them: its declarations, `owner::name`, and the name at the class's own
    scope (array bounds, initializers of other members). Returns (uses, None), or
    (None, why) when that cannot be told apart safely."""
    if not all(d.owner is not None for d in ds):
        return None, None
    owners = {d.owner.name for d in ds}
    if any(CLASS_NAMES[o] != 1 for o in owners):
        return None, "a class of the same name as its owner is defined twice"
    ranges = defaultdict(list)
    for d in ds:
        ranges[d.path].append((d.owner.first, d.owner.last))
    only = set()
    for f, i in uses:
        toks = tokens[f]
        t = toks[i]
        if id(t) in decl_ids:
            only.add((f, i))
            continue
        j = i - 1
        while j >= 0 and toks[j].kind == "comment":
            j -= 1
        if j >= 1 and toks[j].text == "::":
            if toks[j - 1].text in owners:
                only.add((f, i))
            continue
        for body in FUNC_BODIES[f]:
            if body.first <= i <= (body.last or len(toks)) and body.quals & owners:
                return None, f"used unqualified inside a member function at {f}:{t.line}"
        inside = any(a <= i <= b for a, b in ranges.get(f, ()))
        if j >= 0 and toks[j].text in (".", "->"):
            if f in ranges:
                # Its own file may reach the constant through an object (`x.name`), which
                # cannot be told from a member of that spelling.
                return None, f"reached through an object at {f}:{t.line}"
            continue
        if inside and t.scope == "class":
            only.add((f, i))
        elif inside:
            return None, f"used unqualified inside a member function at {f}:{t.line}"
    return only, None


TEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "TYPED_TEST_SUITE",
               "TYPED_TEST_SUITE_P", "INSTANTIATE_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P"}


def test_name(toks, i):
    """Whether toks[i] is the suite or test name of a GoogleTest macro (a label, not a use)."""
    code = [k for k in range(max(0, i - 8), i) if toks[k].kind != "comment"]
    texts = [toks[k].text for k in code]
    if texts[-2:-1] and texts[-1] == "(" and texts[-2] in TEST_MACROS:
        return True
    return len(texts) >= 4 and texts[-1] == "," and texts[-3] == "(" and texts[-4] in TEST_MACROS


def local_constants(tokens):
    """Function-local constexpr constants not named like variables: (file, line, name)."""
    out = []
    for f, toks in tokens.items():
        code = [t for t in toks if t.kind != "comment" and not t.pp]
        for i, t in enumerate(code):
            if t.scope != "other" or t.text != "constexpr":
                continue
            for j in range(i + 1, min(i + 12, len(code))):
                if code[j].text in ("=", "{", "[", ";", "("):
                    break
            else:
                continue
            name = code[j - 1].text
            if code[j].text != "(" and code[j - 1].kind == "ident" and not LOWER.match(name) and (
                    not KEEP.match(name)):
                out.append((f, code[j - 1].line, name))
    return out


def system_macros(top, files):
    """Macro names the system headers used by the tree define."""
    includes = set()
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"\s*#\s*include\s*<([^>]+)>", line)
                if m:
                    includes.add(m.group(1))
    flags = set()
    cc = os.path.join(top, "build", "compile_commands.json")
    if os.path.exists(cc):
        try:
            for entry in json.load(open(cc)):
                args = entry.get("command", "").split()
                for k, a in enumerate(args):
                    if a in ("-isystem", "-I") and k + 1 < len(args):
                        flags.add(a + args[k + 1])
                    elif a.startswith("-I") and len(a) > 2:
                        flags.add(a)
        except (OSError, ValueError):
            pass
    for d in ("/usr/include/efi", "/usr/include/efi/x86_64", "/usr/include/efi/protocol"):
        if os.path.isdir(d):
            flags.add("-isystem" + d)
    macros = set()
    for h in sorted(includes):
        pre = "#include <efi.h>\n" if "efi" in h and h != "efi.h" else ""
        src = pre + f"#include <{h}>\n"
        for lang in (["-x", "c++", "-std=c++20"],):
            try:
                out = subprocess.run(["cpp", *lang, "-dM", *sorted(flags), "-"], input=src,
                                     capture_output=True, text=True, timeout=30).stdout
            except (OSError, subprocess.TimeoutExpired):
                continue
            for line in out.splitlines():
                m = re.match(r"#define\s+([A-Za-z_]\w*)", line)
                if m:
                    macros.add(m.group(1))
    return macros


# ---------------------------------------------------------------------------------------


def list_files(top):
    try:
        out = subprocess.run(["git", "-C", top, "ls-files", "-co", "--exclude-standard"],
                             capture_output=True, text=True, check=True).stdout.split("\n")
        files = [f for f in out if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for d in SOURCE_DIRS:
            for root, _, names in os.walk(os.path.join(top, d)):
                files += [os.path.relpath(os.path.join(root, n), top) for n in names]
    files = sorted(set(f for f in files if os.path.exists(os.path.join(top, f))))
    code = [f for f in files if f.split("/")[0] in SOURCE_DIRS and f.endswith(SOURCE_EXTS)]
    other = [f for f in files if f not in code]
    return code, other


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dry-run", action="store_true", help="list old -> new, change nothing")
    ap.add_argument("--top", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--verbose", action="store_true", help="also list every declaration")
    args = ap.parse_args()
    top = args.top
    code_files, other_files = list_files(top)

    sources, tokens = {}, {}
    decls = []
    unbalanced = []
    for f in code_files:
        with open(os.path.join(top, f), encoding="utf-8", errors="surrogateescape") as fh:
            sources[f] = fh.read()
        tokens[f] = lex(sources[f])
        d, ok = scan_decls(f, tokens[f])
        decls += d
        if not ok:
            unbalanced.append(f)

    by_name = defaultdict(list)
    for d in decls:
        if breaks_rule(d.name):
            by_name[d.name].append(d)
    decl_ids = {id(d.tok) for d in decls}

    # Every spelling used anywhere in the code, and the macros the build files define.
    used = defaultdict(list)
    for f, toks in tokens.items():
        for i, t in enumerate(toks):
            if t.kind == "ident":
                if t.pp and any(u.text == "include" for u in toks[max(0, i - 3):i]):
                    continue
                used[t.text].append((f, i))
    build_words = set()
    other_mentions = defaultdict(list)
    for f in other_files:
        try:
            text = open(os.path.join(top, f), encoding="utf-8").read()
        except (OSError, UnicodeDecodeError):
            continue
        words = set(re.findall(r"[A-Za-z_]\w*", text))
        if f.endswith((".cmake", "CMakeLists.txt")):
            # A macro the build defines: -DNAME, or a word of a compile_definitions() call.
            build_words |= set(re.findall(r"-D([A-Za-z_]\w*)", text))
            for call in re.findall(r"(?:compile_definitions|add_definitions)\s*\(([^)]*)\)", text):
                build_words |= set(re.findall(r"[A-Za-z_]\w*", call))
        for name in by_name:
            if name in words:
                other_mentions[name].append(f)

    macros = system_macros(top, [os.path.join(top, f) for f in code_files])

    plan, manual = {}, []
    qualified = {}  # spelling -> the (file, token index) uses to rename, when not all
    targets = defaultdict(list)
    for name, ds in sorted(by_name.items()):
        new = upper_name(name)
        where = f"{ds[0].path}:{ds[0].tok.line}"
        if new is None:
            manual.append((name, "-", where, "no UPPER_SNAKE_CASE spelling can be derived"))
            continue
        reasons = []
        for f, i in used[name]:
            r = conflict_reason(tokens[f], i, decl_ids)
            if r:
                reasons.append(f"{r} at {f}:{tokens[f][i].line}")
        # A spelling also declared as a constant that keeps its name (a function-local
        # one, say) is not a constant of this kind only.
        only = None
        if reasons:
            only, why = qualified_uses(name, ds, used[name], tokens, decl_ids)
            if only is None:
                manual.append((name, new, where, (why + "; " if why else "") +
                               "; ".join(reasons[:3]) +
                               (f" (+{len(reasons) - 3} more)" if len(reasons) > 3 else "")))
                continue
        if new in used:
            f, i = used[new][0]
            manual.append((name, new, where, f"{new} is already used at {f}:{tokens[f][i].line}"))
            continue
        if new in macros:
            manual.append((name, new, where, f"{new} is a macro of a system header"))
            continue
        if new in build_words:
            manual.append((name, new, where, f"{new} is a macro the build defines"))
            continue
        targets[new].append(name)
        plan[name] = new
        if only is not None:
            qualified[name] = only
    for new, olds in targets.items():
        if len(olds) > 1:
            for o in olds:
                del plan[o]
                ds = by_name[o]
                manual.append((o, new, f"{ds[0].path}:{ds[0].tok.line}",
                               f"{new} would also be the new name of {', '.join(x for x in olds if x != o)}"))

    # Rewrite.
    changed = defaultdict(list)  # file -> [(start, end, replacement)]
    count = defaultdict(int)
    for f, toks in tokens.items():
        for i, t in enumerate(toks):
            if t.kind == "ident" and t.text in plan:
                if t.text in qualified and (f, i) not in qualified[t.text]:
                    continue
                if test_name(toks, i):
                    continue
                changed[f].append((t.start, t.end, plan[t.text]))
                count[t.text] += 1
            elif t.kind == "comment":
                def sub(m):
                    w = m.group(0)
                    # In prose a one-word lower-case name is an ordinary word, and a
                    # spelling renamed only where qualified may mean something else.
                    if w in plan and w not in qualified and (KCAMEL.match(w) or "_" in w):
                        return plan[w]
                    return w
                new_text = re.sub(r"[A-Za-z_]\w*", sub, t.text)
                if new_text != t.text:
                    changed[f].append((t.start, t.end, new_text))

    for name in sorted(plan):
        ds = by_name[name]
        locs = ", ".join(sorted({f"{d.path}:{d.tok.line}" for d in ds}))
        how = "; only as a member of " + ", ".join(sorted({d.owner.name for d in ds})) if (
            name in qualified) else ""
        print(f"{name} -> {plan[name]}   ({count[name]} uses{how}; {locs})")
    print(f"\n{len(plan)} constants renamed in {len(changed)} files"
          + (" (dry run, nothing written)" if args.dry_run else ""))
    if manual:
        print(f"\nLeft for manual handling ({len(manual)}):")
        for name, new, where, why in sorted(manual):
            print(f"  {name} -> {new}  [{where}]  {why}")
    # A one-word lower-case spelling in prose or Python is an ordinary word; list only
    # the spellings that can only be names.
    mentioned = {n: fs for n, fs in other_mentions.items()
                 if n in plan and (KCAMEL.match(n) or "_" in n)}
    if mentioned:
        print("\nOld names also written in files this tool does not rewrite (check by hand):")
        for n, fs in sorted(mentioned.items()):
            print(f"  {n}: {', '.join(fs)}")
    locals_ = local_constants(tokens)
    if locals_:
        print("\nFunction-local constants not named like variables (rename by hand):")
        for f, line, name in locals_:
            print(f"  {f}:{line} {name}")
    if unbalanced:
        print("\nFiles whose braces did not balance (scanned as far as they went):")
        for f in unbalanced:
            print(f"  {f}")
    if args.verbose:
        print("\nEvery named constant found:")
        for d in decls:
            print(f"  {d.path}:{d.tok.line} {d.scope} {d.name}")

    if not args.dry_run:
        for f, edits in changed.items():
            src = sources[f]
            for start, end, rep in sorted(edits, reverse=True):
                src = src[:start] + rep + src[end:]
            with open(os.path.join(top, f), "w", encoding="utf-8", errors="surrogateescape") as fh:
                fh.write(src)
    return 0


if __name__ == "__main__":
    sys.exit(main())
