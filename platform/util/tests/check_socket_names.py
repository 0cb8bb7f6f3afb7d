#!/usr/bin/env python3
"""Fails unless every place in the product sources that puts a Unix socket's name in a folder, or
takes one away, is listed below and goes through the helpers of platform/util/qv2x_util.c: they
take over only a stale socket of the process's own user, refuse anything else, and remove a name
at the end only while it still holds the socket's own file.

Usage: check_socket_names.py SOURCE_ROOT
       check_socket_names.py --self-test

The product sources are the C and C++ files under SOURCE_ROOT, leaving out the folders named
tests, fuzz and bench and any build tree. In each function of them:
- a call of one of the helpers (HELPERS) must be listed in PLACES with that helper;
- a raw bind() of any socket must be listed in RAW with the reason it may stay raw;
- in a file that deals with Unix sockets (names AF_UNIX, AF_LOCAL, sockaddr_un or a helper), a raw
  call that removes, renames or links a name must be listed in RAW as well.
Each entry of PLACES and RAW must still be found: a place that stops calling its helper fails.
"""
import os
import re
import shutil
import sys
import tempfile

HELPER_FILE = "platform/util/qv2x_util.c"

HELPERS = ("qv2x_unix_socket_place", "qv2x_unix_socket_place_path", "qv2x_unix_socket_unplace",
           "qv2x_unix_socket_unplace_path", "qv2x_unix_socket_clear_stale")

# (file, function) -> the helpers it calls: every place that binds a Unix socket name, and each
# end that takes the name away again.
PLACES = {
    ("platform/pubsub/pubsub.c", "listen_at"): {"qv2x_unix_socket_place"},
    ("platform/pubsub/pubsub.c", "pubsub_close"): {"qv2x_unix_socket_unplace"},
    ("radio_adaptation/time_sync.c", "ts_open_socket"): {"qv2x_unix_socket_place_path"},
    ("radio_adaptation/time_sync.c", "ts_stop_listener"): {"qv2x_unix_socket_unplace_path"},
    ("platform/mgmtsrv/qv2x_cn_mgmtsrv.c", "qv2x_cn_mgmtsrv_lib_init"):
        {"qv2x_unix_socket_place_path", "qv2x_unix_socket_unplace_path"},
    ("platform/mgmtsrv/qv2x_cn_mgmtsrv.c", "qv2x_cn_mgmtsrv_lib_deinit"): {"qv2x_unix_socket_unplace_path"},
    ("platform/util/udpc.c", "udpc_unix_init_v2"): {"qv2x_unix_socket_place_path"},
    ("facility/sources/coc_tci.c", "coc_tci_sock_init"): {"qv2x_unix_socket_unplace_path"},
    ("facility/sources/coc_tci.c", "coc_tci_sock_deinit"): {"qv2x_unix_socket_unplace_path"},
    ("platform/radio_sdk/sdk_cv2x.c", "medium_open"): {"qv2x_unix_socket_place"},
    ("platform/radio_sdk/sdk_cv2x.c", "medium_unplace_locked"): {"qv2x_unix_socket_unplace_path"},
    ("platform/radio_sdk/sdk_cv2x.c", "medium_send"): {"qv2x_unix_socket_clear_stale"},
    ("platform/pvdp/pvdp_fake.c", "pvdp_fake_open"): {"qv2x_unix_socket_place_path"},
    ("platform/pvdp/pvdp_fake.c", "pvdp_fake_close"): {"qv2x_unix_socket_unplace_path"},
    ("platform/fakes/fake_dsmpd.c", "fake_dsmpd_start"): {"qv2x_unix_socket_place_path"},
    ("platform/fakes/fake_dsmpd.c", "fake_dsmpd_stop"): {"qv2x_unix_socket_unplace_path"},
    ("platform/fakes/fake_secd.c", "fake_secd_start"): {"qv2x_unix_socket_place_path"},
    ("platform/fakes/fake_secd.c", "fake_secd_stop"): {"qv2x_unix_socket_unplace_path"},
    ("platform/fakes/fake_mgmtsrv.c", "fake_mgmtsrv_start"): {"qv2x_unix_socket_place_path"},
    ("platform/fakes/fake_mgmtsrv.c", "fake_mgmtsrv_stop"): {"qv2x_unix_socket_unplace_path"},
    ("platform/fakes/fake_tci.c", "fake_tci_open"): {"qv2x_unix_socket_place_path"},
    ("platform/fakes/fake_tci.c", "fake_tci_close"): {"qv2x_unix_socket_unplace_path"},
}

# (file, function) -> (the raw calls it makes, why they may stay raw).
RAW = {
    (HELPER_FILE, "tsm_unlock_and_remove"): ({"unlink"}, "the daemon's lock file, no socket"),
    (HELPER_FILE, "set_aside"): ({"renameat2", "linkat", "unlinkat"}, "the helper: a stale file of its own"),
    (HELPER_FILE, "claim_name"): ({"bind", "linkat"}, "the helper: a socket given its name"),
    (HELPER_FILE, "bind_private"): ({"bind"}, "the helper: a listener bound under a fresh private name"),
    (HELPER_FILE, "qv2x_unix_socket_place"): ({"unlinkat"}, "the helper: the listener's private name"),
    (HELPER_FILE, "qv2x_unix_socket_unplace"): ({"unlinkat"}, "the helper: a name still holding our file"),
    ("platform/proxy/src/loopback_http.cpp", "listenLoopback"): ({"bind"}, "an AF_INET loopback port, no name"),
    # header-only support of the tests: what a component must refuse, planted at its socket's name
    ("platform/fakes/other_user.hpp", "bound_at"): ({"bind"}, "tests: a second user's socket"),
    ("platform/fakes/taken_names.hpp", "socket_at"): ({"bind"}, "tests: a socket of the test's own"),
    ("platform/fakes/taken_names.hpp", "TakenNamePlant"): ({"symlink"}, "tests: a link at the name"),
}

RAW_CALLS = ("bind", "unlink", "unlinkat", "remove", "rename", "renameat", "renameat2", "link", "linkat", "symlink",
             "symlinkat")
SOCKET_WORDS = re.compile(r"\b(AF_UNIX|AF_LOCAL|sockaddr_un|qv2x_unix_\w+)\b")
SKIPPED_DIRS = {"tests", "fuzz", "bench", ".git"}
SUFFIXES = (".c", ".h", ".cc", ".cpp", ".hpp")
KEYWORDS = {"if", "for", "while", "switch", "catch", "sizeof", "return", "defined", "alignof", "decltype"}
QUALIFIERS = {"const", "noexcept", "override", "final", "mutable"}
OUTSIDE = "(outside any function)"

CALL = re.compile(r"(::)?\b(" + "|".join(RAW_CALLS + HELPERS) + r")\s*\(")


def strip(text):
    """The text with comments, string and character literals and preprocessor lines blanked out
    (newlines kept)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # a directive, with its continuation lines
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def function_before(code, brace):
    """The name of the function whose body opens at code[brace] ('{'), or None."""
    j = brace - 1
    while True:
        while j >= 0 and code[j].isspace():
            j -= 1
        m = re.search(r"(\w+)$", code[:j + 1])
        if m and m.group(1) in QUALIFIERS:
            j = m.start() - 1
            continue
        break
    if j < 0 or code[j] != ")":
        return None
    depth = 0
    while j >= 0:
        if code[j] == ")":
            depth += 1
        elif code[j] == "(":
            depth -= 1
            if depth == 0:
                break
        j -= 1
    m = re.search(r"(~?\w+)\s*$", code[:j])
    if not m or m.group(1) in KEYWORDS:
        return None
    return m.group(1)


def calls_by_function(code):
    """{function: {called name}} for the raw calls and helper calls in the stripped code."""
    found = {}
    stack = []  # per open brace: the function it opens, or None
    current = None
    for m in re.finditer(r"[{}]|" + CALL.pattern, code):
        tok = m.group(0)
        if tok == "{":
            if current is None:
                name = function_before(code, m.start())
                stack.append(name)
                current = name
            else:
                stack.append(None)
            continue
        if tok == "}":
            if stack and stack.pop() is not None:
                current = None
            continue
        name = m.group(2)
        before = code[m.start() - 1] if m.start() > 0 else " "
        if m.group(1):  # "::name": only the global one, not a member of a named scope
            if before.isalnum() or before == "_":
                continue
        elif before.isalnum() or before in "_.>:":
            continue
        if current is None and name in HELPERS:
            continue  # a declaration
        found.setdefault(current or OUTSIDE, set()).add(name)
    return found


def sources(root):
    for top, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build")
                         and not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        for name in sorted(names):
            if name.endswith(SUFFIXES):
                yield os.path.relpath(os.path.join(top, name), root)


def faults(root, places, raw):
    out = []
    seen_places, seen_raw = set(), set()
    for rel in sources(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        code = strip(text)
        sockets = bool(SOCKET_WORDS.search(code))
        for func, names in sorted(calls_by_function(code).items()):
            key = (rel, func)
            helpers = names & set(HELPERS)
            raws = names & set(RAW_CALLS)
            if not sockets:
                raws &= {"bind"}
            if rel != HELPER_FILE and helpers:
                if key not in places:
                    out.append(f"{rel}: {func} places or removes a socket name ({', '.join(sorted(helpers))}) "
                               "and is not listed")
                else:
                    seen_places.add(key)
                    if helpers != places[key]:
                        out.append(f"{rel}: {func} calls {', '.join(sorted(helpers))}, listed with "
                                   f"{', '.join(sorted(places[key]))}")
            if raws:
                if key not in raw:
                    out.append(f"{rel}: {func} calls {', '.join(sorted(raws))} itself: a Unix socket name is "
                               "bound or removed through the helpers of " + HELPER_FILE)
                else:
                    seen_raw.add(key)
                    if raws != raw[key][0]:
                        out.append(f"{rel}: {func} calls {', '.join(sorted(raws))}, listed with "
                                   f"{', '.join(sorted(raw[key][0]))}")
    for rel, func in sorted(set(places) - seen_places):
        out.append(f"{rel}: {func} is listed with {', '.join(sorted(places[(rel, func)]))} but does not call it")
    for rel, func in sorted(set(raw) - seen_raw):
        out.append(f"{rel}: {func} is listed as raw ({raw[(rel, func)][1]}) but is not found")
    return out


def self_test():
    """The checker on a small tree: a clean one passes; an unlisted raw bind or unlink, an unlisted
    helper call and a listed place that stopped calling its helper each fail."""
    clean = {
        "lib/ok.c": """#include <sys/un.h>
/* bind( in a comment */
static const char *s = "unlink(";
int open_it(const char *p) { return qv2x_unix_socket_place_path(p, 1, 0, 0, 0); }
void close_it(const char *p)
{
    if (p) {
        qv2x_unix_socket_unplace_path(p, 0, 0);
    }
}
""",
        "lib/cxx.cpp": """namespace x {
struct Y { void go(); };
void Y::go() { auto f = std::bind(g, 1); obj.bind(2); p->unlink(3); std::filesystem::remove(q); }
}
""",
        "lib/tests/t.c": "void t(void) { bind(1, 0, 0); unlink(\"x\"); }\n",
        "fuzz/f.c": "void f(void) { bind(1, 0, 0); }\n",
        HELPER_FILE: "int bind_here(int fd) { return bind(fd, 0, 0); }\n",
    }
    places = {("lib/ok.c", "open_it"): {"qv2x_unix_socket_place_path"},
              ("lib/ok.c", "close_it"): {"qv2x_unix_socket_unplace_path"}}
    raw = {(HELPER_FILE, "bind_here"): ({"bind"}, "the helper")}
    cases = [
        ("a clean tree", {}, []),
        ("an unlisted raw bind", {"lib/raw.c": "int f(int fd) { return ::bind(fd, 0, 0); }\n"},
         ["lib/raw.c: f calls bind itself"]),
        ("an unlisted raw unlink of a socket",
         {"lib/gone.c": "struct sockaddr_un a;\nvoid g(void)\n{\n    unlink(a.sun_path);\n}\n"},
         ["lib/gone.c: g calls unlink itself"]),
        ("an unlisted helper call", {"lib/more.c": "void h(void) { qv2x_unix_socket_place(1, 0, 0, 0, 0, 0, 0); }\n"},
         ["lib/more.c: h places or removes a socket name (qv2x_unix_socket_place) and is not listed"]),
        ("a listed place that no longer calls its helper",
         {"lib/ok.c": clean["lib/ok.c"].replace("qv2x_unix_socket_unplace_path(p, 0, 0);", "unlink(p);")},
         ["lib/ok.c: close_it calls unlink itself",
          "lib/ok.c: close_it is listed with qv2x_unix_socket_unplace_path but does not call it"]),
    ]
    failed = 0
    for what, changed, want in cases:
        root = tempfile.mkdtemp(prefix="socket_names_")
        try:
            for rel, text in {**clean, **changed}.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
            got = faults(root, places, raw)
        finally:
            shutil.rmtree(root)
        ok = len(got) == len(want) and all(any(g.startswith(w) for g in got) for w in want)
        print(f"{'ok' if ok else 'FAILED'}: {what}")
        if not ok:
            failed += 1
            print("  wanted: " + "; ".join(want) + "\n  got:    " + "; ".join(got))
    return 1 if failed else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        sys.exit(__doc__)
    found = faults(argv[1], PLACES, RAW)
    for line in found:
        print(line)
    print(f"{len(PLACES)} places through the helpers, {len(RAW)} raw calls listed, {len(found)} faults")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
