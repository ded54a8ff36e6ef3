#!/usr/bin/env python3
"""Checks that every project include goes a permitted way between the layers.

Usage: check_includes.py [--root DIR] [--rules FILE] [FILE ...]

Reads the rules from FILE (default: DIR/include_rules; the file's own comments describe
its format), then every C/C++ source under DIR (default: the repository top; hidden
folders and build folders are skipped) or only the FILEs given, and judges each
`#include "..."` line and each `#include <...>` line whose path lies in a folder at the
top of DIR (angle-bracket includes of system and library headers are not judged). Paths
are normalised first ("a/../b" is "b"). Prints one line per refused include, as
`path:line: #include "header" (why)` (or `<header>`), and exits 1 when there is any, 2 when
the rules cannot be read, 0 otherwise.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".inc", ".ipp", ".c", ".cc", ".cpp", ".cxx")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


class RulesError(Exception):
    """A line of the rules file that cannot be read."""


class Rule:
    """One "+prefix" or "-prefix" for the files its selector matches."""

    def __init__(self, matches, allow, prefix, origin, text):
        self.matches = matches  # function: path relative to the top -> bool
        self.allow = allow
        self.prefix = prefix
        self.origin = origin  # "file:line", for messages
        self.text = text  # the selector and this rule, as written

    def covers(self, include):
        return include.startswith(self.prefix)


def _glob_to_regex(pattern):
    out = []
    i = 0
    while i < len(pattern):
        if pattern.startswith("**", i):
            out.append(".*")
            i += 2
        elif pattern[i] == "*":
            out.append("[^/]*")
            i += 1
        elif pattern[i] == "?":
            out.append("[^/]")
            i += 1
        else:
            out.append(re.escape(pattern[i]))
            i += 1
    if pattern.endswith("/"):
        out.append(".*")
    return re.compile("".join(out) + r"\Z")


def compile_selector(selector, groups):
    """Returns a predicate over paths relative to the top for one <sources> word."""
    if selector.startswith("@"):
        if selector not in groups:
            raise RulesError(f"group {selector} is not defined above")
        return groups[selector]
    if selector == "*":
        return lambda path: True
    wild = any(c in selector for c in "*?")
    if selector.endswith("/") and not wild:
        return lambda path: path.startswith(selector)
    if "/" not in selector:
        regex = _glob_to_regex(selector)
        return lambda path: regex.match(path.rsplit("/", 1)[-1]) is not None
    regex = _glob_to_regex(selector)
    return lambda path: regex.match(path) is not None


def parse_rules(text, name="include_rules"):
    """Reads the rules text; returns the rules in file order. Raises RulesError."""
    rules = []
    groups = {}
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        origin = f"{name}:{number}"
        try:
            words = line.split()
            if len(words) >= 2 and words[1] == "=":
                if not words[0].startswith("@") or len(words) < 3:
                    raise RulesError("a group line reads: @name = <sources> ...")
                members = [compile_selector(w, groups) for w in words[2:]]
                groups[words[0]] = lambda path, members=members: any(m(path) for m in members)
                continue
            if len(words) < 2:
                raise RulesError("a rule line reads: <sources> <+|-><prefix> ...")
            matches = compile_selector(words[0], groups)
            for word in words[1:]:
                if word[0] not in "+-" or len(word) < 2:
                    raise RulesError(f"{word!r}: a rule starts with + or - and names a prefix")
                rules.append(Rule(matches, word[0] == "+", word[1:], origin,
                                  f"{words[0]} {word}"))
        except RulesError as err:
            raise RulesError(f"{origin}: {err}") from None
    return rules


def judge(rules, path, include):
    """Returns the rule that decides whether `path` may include `include`, or None when no
    rule covers it (refused). The longest matching prefix decides; between equally long
    ones, the later rule."""
    best = None
    for rule in rules:
        if rule.covers(include) and rule.matches(path):
            if best is None or len(rule.prefix) >= len(best.prefix):
                best = rule
    return best


def resolve(root, path, include, angle=False):
    """The included file's path relative to the top, normalised, searched as the compiler
    does: a quoted include next to the including file first, then from the top; an
    angle-bracket include from the top only."""
    if not angle:
        beside = os.path.normpath(os.path.join(os.path.dirname(path), include)).replace(os.sep, "/")
        if not beside.startswith("../") and os.path.isfile(os.path.join(root, beside)):
            return beside
    return os.path.normpath(include).replace(os.sep, "/")


def top_folders(root):
    """The folders at the top of `root` that hold the project's sources: every one but the
    hidden and the build folders."""
    return {d for d in os.listdir(root)
            if os.path.isdir(os.path.join(root, d)) and not d.startswith(".")
            and d != "build" and not d.startswith("build-")}


def source_files(root):
    """Every C/C++ source under `root`, relative and with "/", skipping hidden folders and
    the build folders at the top."""
    found = []
    for folder, dirs, files in os.walk(root):
        top = folder == root
        dirs[:] = [d for d in dirs if not d.startswith(".")
                   and not (top and (d == "build" or d.startswith("build-")))]
        rel = os.path.relpath(folder, root).replace(os.sep, "/")
        for name in files:
            if name.endswith(SOURCE_SUFFIXES):
                found.append(name if rel == "." else f"{rel}/{name}")
    return sorted(found)


def violations(root, rules, paths):
    """Yields (path, line number, include as written with its quotes or angle brackets,
    deciding rule or None) for every refused include of the given files."""
    folders = top_folders(root)
    for path in paths:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, start=1):
                m = INCLUDE_LINE.match(line)
                if not m:
                    continue
                angle = m.group(1) is None
                include = m.group(2) if angle else m.group(1)
                target = resolve(root, path, include, angle)
                if angle and target.split("/", 1)[0] not in folders:
                    continue  # a system or library header
                rule = judge(rules, path, target)
                if rule is None or not rule.allow:
                    yield path, number, f"<{include}>" if angle else f'"{include}"', rule


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="top of the tree (default: the repository this script is in)")
    parser.add_argument("--rules", help="rules file (default: ROOT/include_rules)")
    parser.add_argument("files", nargs="*", help="check only these files (paths under ROOT)")
    args = parser.parse_args(argv)

    root = os.path.abspath(args.root)
    rules_path = os.path.abspath(args.rules or os.path.join(root, "include_rules"))
    rules_name = os.path.relpath(rules_path, root)
    if rules_name.startswith(".."):
        rules_name = rules_path
    try:
        with open(rules_path, encoding="utf-8") as f:
            rules = parse_rules(f.read(), rules_name)
    except (OSError, RulesError) as err:
        print(f"check_includes: {err}", file=sys.stderr)
        return 2

    if args.files:
        paths = [os.path.relpath(os.path.abspath(p), root).replace(os.sep, "/") for p in args.files]
    else:
        paths = source_files(root)
    count = 0
    for path, number, include, rule in violations(root, rules, paths):
        why = f"refused by {rule.origin}: {rule.text}" if rule else "no rule allows it"
        print(f"{path}:{number}: #include {include} ({why})")
        count += 1
    if count:
        print(f"check_includes: {count} include(s) go a way {rules_name} does not allow",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
