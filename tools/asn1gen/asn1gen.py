#!/usr/bin/env python3
"""ASN.1 to C++ generator for the OER/JER runtime in platform/asn1rt.

Reads a set of modules that share one C++ namespace and writes a header with the
value structures (ASN1T_*), control classes (ASN1C_*) and a source file with the
constant type descriptors the runtime walks.

Usage: asn1gen.py --namespace NS --out-base PATH module.asn...
Writes PATH.h and PATH.cpp.  Python standard library only.
"""
import argparse
import re
import sys

# ---------------------------------------------------------------------------
# Lexer

TOKEN_RE = re.compile(r"""
    (?P<ws>\s+)
  | (?P<assign>::=)
  | (?P<ellipsis>\.\.\.)
  | (?P<range>\.\.)
  | (?P<lbr>\[\[)
  | (?P<rbr>\]\])
  | (?P<field>&[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z0-9]+)*)
  | (?P<ident>[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z0-9]+)*)
  | (?P<number>\d+)
  | (?P<bstr>'[0-9A-Fa-f01\s]*'[HB])
  | (?P<cstr>"[^"]*")
  | (?P<punct>[{}()\[\],;|@.^<:!\-])
""", re.X)


class AsnError(Exception):
    pass


def strip_comments(text):
    out = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith('/*', i):
            depth = 0
            while i < n:
                if text.startswith('/*', i):
                    depth += 1
                    i += 2
                elif text.startswith('*/', i):
                    depth -= 1
                    i += 2
                else:
                    i += 1
                if depth == 0:
                    break
            out.append(' ')
            continue
        if text.startswith('--', i):
            j = i + 2
            while j < n and text[j] != '\n' and not text.startswith('--', j):
                j += 1
            i = j + 2 if text.startswith('--', j) else j
            out.append(' ')
            continue
        if text[i] == '"':
            j = text.index('"', i + 1)
            out.append(text[i:j + 1])
            i = j + 1
            continue
        out.append(text[i])
        i += 1
    return ''.join(out)


def tokenize(text):
    text = strip_comments(text)
    toks = []
    pos = 0
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise AsnError('cannot read ASN.1 text near: %r' % text[pos:pos + 40])
        pos = m.end()
        if m.lastgroup != 'ws':
            toks.append(m.group())
    return toks


# ---------------------------------------------------------------------------
# Parser: produces plain dict/list trees

class Parser:
    def __init__(self, toks):
        self.t = toks
        self.i = 0

    def peek(self, k=0):
        j = self.i + k
        return self.t[j] if j < len(self.t) else None

    def next(self):
        tok = self.peek()
        if tok is None:
            raise AsnError('unexpected end of module text')
        self.i += 1
        return tok

    def expect(self, tok):
        got = self.next()
        if got != tok:
            raise AsnError('expected %r, found %r near %r' % (tok, got, self.t[self.i - 5:self.i + 5]))
        return got

    def balanced(self, open_='{', close='}'):
        """Consume a balanced group starting at open_; return inner tokens."""
        self.expect(open_)
        depth = 1
        out = []
        while True:
            tok = self.next()
            if tok == open_:
                depth += 1
            elif tok == close:
                depth -= 1
                if depth == 0:
                    return out
            out.append(tok)

    def modules(self):
        mods = []
        while self.peek() is not None:
            mods.append(self.module())
        return mods

    def module(self):
        name = self.next()
        while self.peek() != 'BEGIN':
            self.next()
        self.next()
        assigns = []
        while self.peek() != 'END':
            if self.peek() in ('EXPORTS', 'IMPORTS'):
                while self.next() != ';':
                    pass
                continue
            assigns.append(self.assignment())
        self.next()
        return {'name': name, 'assigns': assigns}

    def assignment(self):
        name = self.next()
        params = None
        if self.peek() == '{':
            inner = self.balanced()
            params = []
            cur = []
            for tok in inner + [',']:
                if tok == ',':
                    params.append(cur[-1])
                    cur = []
                else:
                    cur.append(tok)
        if self.peek() == '::=':
            self.next()
            if self.peek() == 'CLASS':
                return {'kind': 'class', 'name': name, 'def': self.class_def()}
            return {'kind': 'type', 'name': name, 'params': params, 'type': self.type()}
        # name Governor ::= value / object / object set
        gov = []
        while self.peek() != '::=':
            gov.append(self.next())
        self.next()
        if self.peek() == '{':
            body = self.balanced()
            kind = 'objset' if name[0].isupper() else 'object'
            if name[0].islower() and len(gov) == 1 and not is_class_name(gov[0]):
                kind = 'value'  # OBJECT IDENTIFIER or similar braced value
            return {'kind': kind, 'name': name, 'gov': gov, 'body': body}
        if self.peek() == '-':
            self.next()
            return {'kind': 'value', 'name': name, 'gov': gov, 'value': -int(self.next())}
        tok = self.next()
        return {'kind': 'value', 'name': name, 'gov': gov, 'value': int(tok) if tok.isdigit() else tok}

    def class_def(self):
        self.expect('CLASS')
        inner = self.balanced()
        fields = {}
        cur = []
        for tok in inner + [',']:
            if tok == ',':
                if cur:
                    fname = cur[0]
                    rest = [x for x in cur[1:] if x not in ('UNIQUE', 'OPTIONAL')]
                    fields[fname] = rest[0] if rest and fname[1].islower() else None
                cur = []
            else:
                cur.append(tok)
        syntax = None
        if self.peek() == 'WITH':
            self.next()
            self.expect('SYNTAX')
            syntax = self.balanced()
        return {'fields': fields, 'syntax': syntax}

    def constraints(self):
        cons = []
        while self.peek() == '(':
            cons.append(self.balanced('(', ')'))
        return cons

    def type(self):
        t = self.base_type()
        t['cons'] = t.get('cons', []) + self.constraints()
        return t

    def base_type(self):
        tok = self.next()
        if tok == 'SEQUENCE' or tok == 'SET':
            if self.peek() == '{':
                return {'k': 'SEQ', 'members': self.components()}
            size = []
            if self.peek() == '(':
                size = [self.balanced('(', ')')]
            elif self.peek() == 'SIZE':
                self.next()
                size = [['SIZE', '('] + self.balanced('(', ')') + [')']]
            self.expect('OF')
            if self.peek(1) is not None and self.peek()[0].islower() and self.peek(1)[0].isupper() \
                    and self.peek(1) not in ('OF',):
                self.next()  # named element: SEQUENCE OF name Type
            return {'k': 'SEQOF', 'elem': self.type(), 'cons': size}
        if tok == 'CHOICE':
            return {'k': 'CHOICE', 'members': self.components()}
        if tok == 'ENUMERATED':
            return {'k': 'ENUM', 'items': self.enum_items()}
        if tok == 'INTEGER':
            named = {}
            if self.peek() == '{':
                named = self.named_numbers()
            return {'k': 'INT', 'named': named}
        if tok == 'BIT':
            self.expect('STRING')
            named = {}
            if self.peek() == '{':
                named = self.named_numbers()
            return {'k': 'BITS', 'named': named}
        if tok == 'OCTET':
            self.expect('STRING')
            return {'k': 'OCTETS'}
        if tok == 'OBJECT':
            self.expect('IDENTIFIER')
            return {'k': 'OID'}
        if tok in ('NULL', 'BOOLEAN'):
            return {'k': tok}
        if tok in ('UTF8String', 'IA5String', 'PrintableString', 'VisibleString', 'NumericString'):
            return {'k': 'STRING', 'sk': tok}
        if self.peek() == '.' and (self.peek(1) or '').startswith('&'):
            self.next()
            field = self.next()
            return {'k': 'FIELD', 'cls': tok, 'field': field}
        if not tok[0].isupper():
            raise AsnError('type expected, found %r near %r' % (tok, self.t[self.i - 6:self.i + 6]))
        ref = {'k': 'REF', 'name': tok}
        if self.peek() == '{':
            ref['args'] = self.actual_params(self.balanced())
        return ref

    def actual_params(self, toks):
        args = []
        for cur in split_top(toks):
            if cur[0] == '{':
                args.append({'objset': cur[1:-1]})
            else:
                args.append({'type': Parser(cur).type()})
        return args

    def named_numbers(self):
        inner = self.balanced()
        named = {}
        i = 0
        while i < len(inner):
            if inner[i] == ',':
                i += 1
                continue
            name = inner[i]
            assert inner[i + 1] == '('
            j = inner.index(')', i)
            val = ''.join(inner[i + 2:j])
            named[name] = int(val) if re.fullmatch(r'-?\d+', val) else val
            i = j + 1
        return named

    def enum_items(self):
        inner = self.balanced()
        items = []
        ext = None
        i = 0
        while i < len(inner):
            tok = inner[i]
            if tok == ',':
                i += 1
                continue
            if tok == '...':
                ext = len(items)
                i += 1
                continue
            if i + 1 < len(inner) and inner[i + 1] == '(':
                j = inner.index(')', i)
                items.append((tok, int(''.join(inner[i + 2:j]))))
                i = j + 1
            else:
                items.append((tok, None))
                i += 1
        return {'items': items, 'ext': ext}

    def components(self):
        self.expect('{')
        comps = []
        ext = False
        while True:
            tok = self.peek()
            if tok == '}':
                self.next()
                break
            if tok == ',':
                self.next()
                continue
            if tok == '...':
                self.next()
                if ext:
                    raise AsnError('components after a second extension marker are not supported')
                ext = True
                comps.append({'marker': True})
                continue
            if tok in ('[[', ']]'):
                raise AsnError('extension groups are not supported')
            name = self.next()
            typ = self.type()
            comp = {'name': name, 'type': typ, 'optional': False, 'default': None, 'ext': ext}
            if self.peek() == 'OPTIONAL':
                self.next()
                comp['optional'] = True
            elif self.peek() == 'DEFAULT':
                self.next()
                if self.peek() == '{':
                    comp['default'] = ('bits', self.balanced())
                elif self.peek() == '-':
                    self.next()
                    comp['default'] = -int(self.next())
                else:
                    tok = self.next()
                    comp['default'] = int(tok) if tok.isdigit() else tok
            comps.append(comp)
        return comps


def split_top(toks, seps=(',',)):
    """Splits a token list at separators outside brackets."""
    parts = []
    depth = 0
    cur = []
    for tok in toks:
        if tok in ('{', '('):
            depth += 1
        elif tok in ('}', ')'):
            depth -= 1
        if tok in seps and depth == 0:
            parts.append(cur)
            cur = []
        else:
            cur.append(tok)
    parts.append(cur)
    return parts


def is_class_name(name):
    return re.fullmatch(r'[A-Z0-9-]+', name) is not None and any(c.isalpha() for c in name)


# ---------------------------------------------------------------------------
# Resolved types

class T:
    """A resolved type: one runtime descriptor."""
    def __init__(self, kind, name):
        self.kind = kind
        self.name = name          # descriptor / type name (C identifier form)
        self.asn_name = name
        self.cpp = None           # C++ value type
        self.lb = None
        self.ub = None
        self.ext = False          # extensible value/size constraint, SEQUENCE/CHOICE/ENUM marker
        self.smin = None
        self.smax = None
        self.named = {}
        self.items = []           # enum (name, value)
        self.nroot = 0
        self.members = []         # seq/choice: M
        self.elem = None
        self.rows = None          # open type rows (id, T)
        self.rel = None           # open type: id member name
        self.sk = None            # string kind
        self.defined = False      # emits its own C++ structure / typedef
        self.alias_of = None

    def fixed_size(self):
        return self.smin is not None and self.smin == self.smax and not self.ext


class M:
    def __init__(self, name, typ, optional=False, default=None, ext=False):
        self.name = name
        self.type = typ
        self.optional = optional
        self.default = default
        self.ext = ext
        self.pointer = False


CPP_KEYWORDS = {
    'explicit', 'private', 'public', 'protected', 'default', 'delete', 'new', 'class', 'union',
    'struct', 'int', 'char', 'long', 'short', 'signed', 'unsigned', 'void', 'volatile', 'const',
    'static', 'switch', 'case', 'for', 'while', 'do', 'if', 'else', 'return', 'break', 'continue',
    'goto', 'enum', 'typedef', 'template', 'this', 'operator', 'friend', 'virtual', 'inline',
    'register', 'auto', 'bool', 'true', 'false', 'namespace', 'using', 'try', 'catch', 'throw',
    'and', 'or', 'not', 'xor', 'export', 'extern', 'float', 'double', 'sizeof', 'typename',
    'mutable', 'asm', 'concept', 'requires', 'module', 'import',
}


def cname(asn):
    s = asn.replace('-', '_')
    return s + '_' if s in CPP_KEYWORDS else s


class Resolver:
    def __init__(self, modules):
        self.types = {}      # ASN.1 name -> assignment
        self.values = {}
        self.classes = {}
        self.objsets = {}
        self.objects = {}
        self.done = {}       # name -> T
        self.all = []        # every T in creation order
        self.names = set()
        self.pdus = []       # (module, asn name, T, cpp control class name, value type)
        for mod in modules:
            for a in mod['assigns']:
                a['module'] = mod['name']
                table = {'type': self.types, 'value': self.values, 'class': self.classes,
                         'objset': self.objsets, 'object': self.objects}[a['kind']]
                if a['name'] in table and a['kind'] == 'type':
                    if table[a['name']]['type'] == a['type']:
                        continue  # the same definition in two modules of the set
                    raise AsnError('type %s defined twice' % a['name'])
                table[a['name']] = a

    def new(self, kind, name):
        base = cname(name)
        nm = base
        k = 2
        while nm in self.names:
            nm = '%s_%d' % (base, k)
            k += 1
        self.names.add(nm)
        t = T(kind, nm)
        self.all.append(t)
        return t

    # -- values
    def value(self, tok, named=None):
        if isinstance(tok, int):
            return tok
        if named and tok in named:
            return named[tok]
        if re.fullmatch(r'-?\d+', tok):
            return int(tok)
        if tok in self.values:
            v = self.values[tok]['value']
            return self.value(v)
        raise AsnError('unknown value %r' % tok)

    # -- constraints
    def apply_constraints(self, t, cons, env):
        for c in cons:
            self.apply_one(t, c, env)

    def parse_range(self, toks, named):
        """Returns (lb, ub, ext) or None when the constraint is not a value range."""
        ext = False
        parts = split_top(toks)
        root = None
        for p in parts:
            if p == ['...']:
                ext = True
            elif p:
                if root is not None:
                    return None
                root = p
        if root is None:
            return None
        if '..' in root:
            k = root.index('..')
            lo, hi = root[:k], root[k + 1:]
        else:
            lo = hi = root

        def bound(b, which):
            if b in (['MIN'], ['MAX']):
                return None
            if len(b) == 2 and b[0] == '-':
                return -int(b[1])
            if len(b) == 1 and (b[0][0].isdigit() or b[0][0].islower()):
                return self.value(b[0], named)
            raise ValueError
        try:
            return bound(lo, 0), bound(hi, 1), ext
        except (ValueError, AsnError):
            return None

    def apply_one(self, t, c, env):
        if not c:
            return
        if 'WITH' in c and c[0] != 'SIZE':
            return
        if c[0] in ('CONTAINING', 'CONSTRAINED', 'ALL', 'ENCODED'):
            return
        if c[0] == '{':
            return  # table constraint on a class field: handled where the field is resolved
        if c[0] == 'SIZE':
            inner = []
            depth = 0
            for tok in c[2:]:
                if tok == '(':
                    depth += 1
                elif tok == ')':
                    if depth == 0:
                        break
                    depth -= 1
                inner.append(tok)
            r = self.parse_range(inner, {})
            if r is None:
                raise AsnError('cannot read SIZE constraint %r' % c)
            lo, hi, ext = r
            t.smin = lo if lo is not None else 0
            t.smax = hi
            t.ext = ext
            return
        if c[0][0].isupper() and c[0] not in ('MIN', 'MAX'):
            return  # type inclusion or union of subtypes: not checked by the codec
        if t.kind in ('INT',):
            r = self.parse_range(c, t.named)
            if r is None:
                return
            lo, hi, ext = r
            # serial constraints intersect
            if lo is not None and (t.lb is None or lo > t.lb):
                t.lb = lo
            if hi is not None and (t.ub is None or hi < t.ub):
                t.ub = hi
            t.ext = ext
        elif t.kind in ('OCTETS', 'BITS', 'STRING', 'SEQOF'):
            return

    # -- types
    def named(self, name, env):
        if env and name in env:
            arg = env[name]
            if 'type' in arg:
                return self.resolve(arg['type'], arg.get('hint', name), arg.get('env'))
            raise AsnError('object set parameter %s used as a type' % name)
        if name in self.done:
            return self.done[name]
        if name not in self.types:
            raise AsnError('unknown type %s' % name)
        a = self.types[name]
        if a['params']:
            raise AsnError('parameterised type %s used without arguments' % name)
        return self.define(name, a['type'], None)

    def define(self, name, ast, env):
        """Resolve the type of a named assignment."""
        if ast['k'] == 'REF':
            if ast.get('args'):
                base = self.instantiate(ast, name, env)
            else:
                base = self.named(ast['name'], env)
            if base.kind in ('SEQ', 'CHOICE', 'OPEN') and base.asn_name == cname(name) and name not in self.done:
                self.done[name] = base
                return base
            return self.alias(name, base, ast['cons'], env)
        return self.resolve(ast, name, env, register=name)

    def alias(self, name, base, cons, env):
        if base.kind in ('SEQ', 'CHOICE', 'OPEN'):
            t = base
            self.done[name] = t
            self.pdus.append((name, base, True))
            return t
        t = self.copy(base, name)
        t.alias_of = base
        t.defined = base.kind != 'SEQOF'
        self.done[name] = t
        self.apply_constraints(t, cons, env)
        return t

    def copy(self, base, name):
        t = self.new(base.kind, name)
        for attr in ('lb', 'ub', 'ext', 'smin', 'smax', 'named', 'items', 'nroot', 'members', 'elem',
                     'rows', 'rel', 'sk'):
            setattr(t, attr, getattr(base, attr))
        t.asn_name = name
        t.base_cpp = base
        return t

    def instantiate(self, ast, hint, env):
        name = ast['name']
        if env and name in env:
            return self.named(name, env)
        a = self.types.get(name)
        if a is None or not a['params']:
            raise AsnError('%s is not a parameterised type' % name)
        args = ast['args']
        if len(args) != len(a['params']):
            raise AsnError('wrong number of arguments for %s' % name)
        newenv = {}
        for p, arg in zip(a['params'], args):
            if 'type' in arg:
                newenv[p] = {'type': arg['type'], 'env': env, 'hint': hint + '_' + p}
            else:
                newenv[p] = {'objset': arg['objset'], 'env': env}
        body = a['type']
        if body['k'] == 'REF' and not body.get('args') and body['name'] not in newenv:
            return self.named(body['name'], None)
        if body['k'] == 'REF':
            return self.instantiate(body, hint, newenv)
        return self.resolve(body, hint, newenv, register=None)

    def resolve(self, ast, hint, env, register=None):
        k = ast['k']
        if k == 'REF':
            if ast.get('args'):
                base = self.instantiate(ast, hint, env)
            else:
                base = self.named(ast['name'], env)
            if not ast['cons'] or base.kind in ('SEQ', 'CHOICE', 'OPEN'):
                return base
            t = self.copy(base, hint)
            self.apply_constraints(t, ast['cons'], env)
            if t.kind == 'SEQOF':
                t.defined = False
            return t
        if k == 'FIELD':
            return self.field_type(ast, hint, env)
        t = self.new(k, hint)
        t.defined = True
        if register:
            self.done[register] = t
            t.asn_name = register
        if k == 'INT':
            t.named = ast['named']
        elif k == 'BITS':
            t.named = ast['named']
        elif k == 'STRING':
            t.sk = ast['sk']
        elif k == 'ENUM':
            items = ast['items']['items']
            ext = ast['items']['ext']
            used = {v for _, v in items if v is not None}
            out = []
            nxt = 0
            for idx, (nm, v) in enumerate(items):
                if v is None:
                    while nxt in used:
                        nxt += 1
                    v = nxt
                    used.add(v)
                out.append((nm, v))
                if ext is None or idx < ext:
                    pass
            t.items = out
            t.nroot = ext if ext is not None else len(out)
            t.ext = ext is not None
        elif k in ('SEQ', 'CHOICE'):
            for comp in ast['members']:
                if comp.get('marker'):
                    t.ext = True
                    continue
                mt = self.resolve(comp['type'], t.name + '_' + cname(comp['name']), env)
                m = M(comp['name'], mt, comp['optional'], comp['default'], comp['ext'])
                t.members.append(m)
            t.nroot = sum(1 for m in t.members if not m.ext)
        elif k == 'SEQOF':
            t.elem = self.resolve(ast['elem'], t.name + '_element', env)
        self.apply_constraints(t, ast['cons'], env)
        return t

    def objset_rows(self, toks, env, cls):
        """Objects of a set: list of dicts field -> tokens, plus an extensible flag."""
        rows = []
        ext = False
        for cur in split_top(toks, (',', '|')):
            if cur == ['...']:
                ext = True
            elif cur:
                if cur[0] == '{':
                    rows.append((self.parse_object(cur[1:-1], cls), env))
                elif cur[0][0].islower():
                    obj = self.objects[cur[0]]
                    rows.append((self.parse_object(obj['body'], cls), None))
                else:
                    sub, sub_ext = self.objset_named(cur[0], env, cls)
                    rows.extend(sub)
                    ext = ext or sub_ext
        return rows, ext

    def objset_named(self, name, env, cls):
        if env and name in env and 'objset' in env[name]:
            return self.objset_rows(env[name]['objset'], env[name]['env'], cls)
        if name in self.objsets:
            return self.objset_rows(self.objsets[name]['body'], None, cls)
        raise AsnError('unknown object set %s' % name)

    def parse_object(self, toks, cls):
        syntax = self.classes[cls]['def']['syntax']
        out = {}
        i = 0
        for si, s in enumerate(syntax):
            if not s.startswith('&'):
                if i >= len(toks) or toks[i] != s:
                    raise AsnError('object does not follow the syntax of %s: %r' % (cls, toks))
                i += 1
                continue
            nxt = syntax[si + 1] if si + 1 < len(syntax) else None
            val = []
            depth = 0
            while i < len(toks):
                tok = toks[i]
                if depth == 0 and nxt is not None and tok == nxt and val:
                    break
                if tok in '({':
                    depth += 1
                elif tok in ')}':
                    depth -= 1
                val.append(tok)
                i += 1
            out[s] = val
        return out

    def field_type(self, ast, hint, env):
        cls = self.classes[ast['cls']]['def']
        field = ast['field']
        if field[1].islower():
            # value field: the field's declared type
            t = self.named(cls['fields'][field], None)
            return t
        # type field: an open type, constrained by a table
        t = self.new('OPEN', hint)
        t.rows = []
        cons = ast['cons']
        if cons and cons[0] and cons[0][0] == '{':
            c = cons[0]
            close = c.index('}')
            set_name = c[1]
            rest = c[close + 1:]
            if rest and rest[0] == '{':
                rel = [x for x in rest[1:rest.index('}')] if x not in ('@', '.')]
                t.rel = rel[-1]
            objs, ext = self.objset_named(set_name, env, ast['cls'])
            id_field = [f for f, v in cls['fields'].items() if v is not None][0]
            for obj, oenv in objs:
                idv = self.value(obj[id_field][0]) if len(obj[id_field]) == 1 else None
                sub = Parser(obj[field] + []).type()
                rt = self.resolve(sub, hint + '_' + str(idv), oenv)
                t.rows.append((idv, rt))
            t.ext = ext
        return t

    def run(self):
        for name, a in list(self.types.items()):
            if not a['params']:
                self.named(name, None)
        # parameterised types that only constrain another type get a control class over it
        for name, a in list(self.types.items()):
            if not a['params'] or name in self.done:
                continue
            body = a['type']
            params = set(a['params'])
            while body['k'] == 'REF' and body.get('args') and body['name'] in self.types \
                    and self.types[body['name']]['params']:
                params = set(self.types[body['name']]['params'])
                body = self.types[body['name']]['type']
            if body['k'] == 'REF' and not body.get('args') and body['name'] not in params:
                base = self.named(body['name'], None)
                if base.kind in ('SEQ', 'CHOICE', 'SEQOF'):
                    self.done[name] = base


# ---------------------------------------------------------------------------
# C++ emission

def int_cpp(t):
    if t.ext or t.lb is None:
        return 'OSINT64', True
    if t.lb >= 0:
        ub = t.ub
        if ub is not None and ub <= 0xFF:
            return 'OSUINT8', False
        if ub is not None and ub <= 0xFFFF:
            return 'OSUINT16', False
        if ub is not None and ub <= 0xFFFFFFFF:
            return 'OSUINT32', False
        return 'OSUINT64', False
    if t.ub is None:
        return 'OSINT64', True
    if t.lb >= -0x80 and t.ub <= 0x7F:
        return 'OSINT8', True
    if t.lb >= -0x8000 and t.ub <= 0x7FFF:
        return 'OSINT16', True
    if t.lb >= -0x80000000 and t.ub <= 0x7FFFFFFF:
        return 'OSINT32', True
    return 'OSINT64', True


def structural_cpp(t):
    k = t.kind
    if k == 'INT':
        return int_cpp(t)[0]
    if k == 'ENUM':
        return 'OSUINT32'
    if k == 'BOOLEAN':
        return 'OSBOOL'
    if k == 'NULL':
        return 'ASN1TNull'
    if k == 'OCTETS':
        return 'ASN1TFixedOctStr<%d>' % t.smin if t.fixed_size() else 'ASN1TDynOctStr'
    if k == 'BITS':
        return 'ASN1TFixedBitStr<%d>' % t.smin if t.fixed_size() else 'ASN1TDynBitStr'
    if k == 'STRING':
        return 'const char*'
    if k == 'OID':
        return 'ASN1TObjId'
    if k == 'OPEN':
        return 'ASN1TOpenType'
    return None


class Emitter:
    def __init__(self, res, ns):
        self.r = res
        self.ns = ns
        self.types = res.all
        self.sccs()

    def edges(self, t):
        if t.kind in ('SEQ', 'CHOICE'):
            return [m.type for m in t.members]
        if t.kind == 'SEQOF':
            return [t.elem]
        if t.kind == 'OPEN':
            return [rt for _, rt in t.rows]
        return []

    def sccs(self):
        """Marks the members that must be pointers: CHOICE alternatives that are not scalars, and
        SEQUENCE members that close a cycle back to a type being walked (depth-first from each
        type in module order), such as SignedDataPayload.data -> Ieee1609Dot2Data."""
        sys.setrecursionlimit(10000)
        state = {}

        def visit(v):
            state[id(v)] = 1
            if v.kind == 'SEQ':
                for m in v.members:
                    w = m.type
                    if state.get(id(w)) == 1:
                        if w.kind in ('SEQ', 'CHOICE', 'SEQOF'):
                            m.pointer = True
                    elif id(w) not in state:
                        visit(w)
            else:
                for w in self.edges(v):
                    if id(w) not in state:
                        visit(w)
            state[id(v)] = 2
        for t in self.types:
            if id(t) not in state:
                visit(t)
        for t in self.types:
            if t.kind == 'CHOICE':
                for m in t.members:
                    if m.type.kind not in ('INT', 'ENUM', 'BOOLEAN', 'NULL'):
                        m.pointer = True

    def cpp(self, t):
        """C++ value type of t."""
        if t.kind in ('SEQ', 'CHOICE', 'SEQOF'):
            owner = t
            while owner.kind == 'SEQOF' and not owner.defined and getattr(owner, 'base_cpp', None):
                owner = owner.base_cpp
            return 'ASN1T_' + owner.name
        if t.defined:
            return 'ASN1T_' + t.name
        return structural_cpp(t)

    def emit(self):
        h = []
        c = []
        ns = self.ns
        guard = 'ASN1GEN_' + ns.upper() + '_H'
        h.append('// Generated by tools/asn1gen; do not edit.')
        h.append('#ifndef %s\n#define %s' % (guard, guard))
        h.append('#include "asn1rt/asn1rt.h"\n')
        h.append('namespace %s {\n' % ns)
        h.append('using namespace asn1rt::types;\n')
        structs = [t for t in self.types if t.kind in ('SEQ', 'CHOICE') or (t.kind == 'SEQOF' and t.defined)]
        for t in structs:
            h.append('struct ASN1T_%s;' % t.name)
        h.append('')
        # primitive typedefs in creation order (they only depend on builtin types)
        for t in self.types:
            if t.defined and t.kind not in ('SEQ', 'CHOICE', 'SEQOF'):
                h.append('typedef %s ASN1T_%s;' % (structural_cpp(t), t.name))
                if t.kind == 'ENUM':
                    h.append('struct %s {' % t.name)
                    h.append('  enum Root : OSUINT32 { %s };' % ', '.join(
                        '%s = %d' % (cname(n), v) for n, v in t.items[:t.nroot]))
                    if t.ext and len(t.items) > t.nroot:
                        h.append('  enum Ext : OSUINT32 { %s };' % ', '.join(
                            '%s = %d' % (cname(n), v) for n, v in t.items[t.nroot:]))
                    h.append('};')
        h.append('')
        # structures in dependency order over inline members
        order = []
        seen = set()

        def place(t):
            if id(t) in seen:
                return
            seen.add(id(t))
            if t.kind == 'SEQ':
                for m in t.members:
                    if not m.pointer:
                        dep = m.type
                        while dep.kind == 'SEQOF' and not dep.defined and getattr(dep, 'base_cpp', None):
                            dep = dep.base_cpp
                        if dep.kind in ('SEQ', 'CHOICE', 'SEQOF'):
                            place(dep)
            order.append(t)
        for t in structs:
            place(t)
        for t in order:
            if t.kind not in ('SEQ', 'CHOICE', 'SEQOF') or (t.kind == 'SEQOF' and not t.defined):
                continue
            h.extend(self.struct(t))
        # descriptors
        h.append('')
        for t in self.types:
            h.append('extern const asn1rt::TypeDesc desc_%s;' % t.name)
        h.append('')
        # control classes for every named type
        seen_c = set()
        controls = []
        for name, t in sorted(self.r.done.items()):
            cls = cname(name)
            if cls in seen_c:
                continue
            seen_c.add(cls)
            controls.append((name, cls, t))
        for name, t in self.r.inner_named():
            cls = t.name
            if cls in seen_c:
                continue
            seen_c.add(cls)
            controls.append((name, cls, t))
        for name, cls, t in controls:
            vt = self.cpp(t)
            if 'ASN1T_' + cls != vt and t.kind in ('SEQ', 'CHOICE', 'SEQOF'):
                h.append('typedef %s ASN1T_%s;' % (vt, cls))
            h.append('class ASN1C_%s : public asn1rt::ASN1CType {\n public:' % cls)
            h.append('  ASN1C_%s(OSRTMessageBuffer& buf, %s& value) : ASN1CType(buf, desc_%s, &value) {}' % (cls, vt, t.name))
            h.append('  ASN1C_%s(OSRTContext& ctx, %s& value) : ASN1CType(ctx, desc_%s, &value) {}' % (cls, vt, t.name))
            h.append('  %s& getData() { return *static_cast<%s*>(value_); }' % (vt, vt))
            h.append('};')
        h.append('')
        h.append('// Descriptor of a constructed value type, found by argument-dependent lookup.')
        for t in structs:
            h.append('inline const asn1rt::TypeDesc& asn1Desc(const ASN1T_%s*) { return desc_%s; }' % (t.name, t.name))
        h.append('\n/// Every named type of the module set, for tools and tests.')
        h.append('const asn1rt::TypeEntry* typeTable(size_t* count);')
        h.append('\n}  // namespace %s\n#endif' % ns)

        c.append('// Generated by tools/asn1gen; do not edit.')
        c.append('#include <cstddef>')
        c.append('#include "%s"\n' % self.header_name)
        c.append('namespace %s {' % ns)
        c.append('using namespace asn1rt;\n')
        c.append('#if defined(__clang__)\n#pragma clang diagnostic ignored "-Winvalid-offsetof"\n#elif defined(__GNUC__)\n#pragma GCC diagnostic ignored "-Winvalid-offsetof"\n#endif')
        for t in self.types:
            c.extend(self.desc_parts(t))
        for t in self.types:
            c.extend(self.desc(t))
        c.append('static const TypeEntry kTypes[] = {')
        for name, cls, t in controls:
            c.append('  {"%s", &desc_%s},' % (name, t.name))
        c.append('};')
        c.append('const TypeEntry* typeTable(size_t* count) { *count = sizeof(kTypes) / sizeof(kTypes[0]); return kTypes; }')
        c.append('\n}  // namespace %s' % ns)
        return '\n'.join(h) + '\n', '\n'.join(c) + '\n'

    def struct(self, t):
        out = []
        if t.kind == 'SEQOF':
            out.append('struct ASN1T_%s {' % t.name)
            out.append('  OSUINT32 n;')
            out.append('  %s* elem;' % self.cpp(t.elem))
            out.append('};')
            return out
        if t.kind == 'SEQ':
            out.append('struct ASN1T_%s {' % t.name)
            flags = [m for m in t.members if m.optional or m.ext]
            if flags:
                out.append('  struct {')
                for m in flags:
                    out.append('    OSBOOL %sPresent;' % cname(m.name).rstrip('_'))
                out.append('  } m;')
            for m in t.members:
                if m.type.kind == 'NULL':
                    continue
                ct = self.cpp(m.type)
                out.append('  %s%s %s;' % (ct, '*' if m.pointer else '', cname(m.name)))
            if t.ext:
                out.append('  ASN1TSeqExt extElem1;')
            out.append('};')
            return out
        # CHOICE
        for i, m in enumerate(t.members):
            out.append('constexpr OSUINT32 T_%s_%s = %d;' % (t.name, cname(m.name).rstrip('_'), i + 1))
        out.append('struct ASN1T_%s {' % t.name)
        out.append('  OSUINT32 t;')
        out.append('  union {')
        for m in t.members:
            if m.type.kind == 'NULL':
                continue
            out.append('    %s%s %s;' % (self.cpp(m.type), '*' if m.pointer else '', cname(m.name)))
        if t.ext:
            out.append('    ASN1TOpenExt* extElem1;')
        out.append('  } u;')
        out.append('};')
        return out

    def desc_parts(self, t):
        out = []
        if t.kind in ('SEQ', 'CHOICE') and t.members:
            for m in t.members:
                if m.default is not None:
                    out.append('static const %s kDefault_%s_%s = %s;' % (
                        self.cpp(m.type), t.name, cname(m.name), self.default_value(m)))
            out.append('static const Member kMembers_%s[] = {' % t.name)
            vt = 'ASN1T_' + t.name
            for m in t.members:
                flags = []
                if m.optional:
                    flags.append('kOptional')
                if m.default is not None:
                    flags.append('kDefault')
                if m.ext:
                    flags.append('kExtAddition')
                if m.pointer:
                    flags.append('kPointer')
                fl = '|'.join(flags) if flags else '0'
                if m.type.kind == 'NULL':
                    off = '0'
                elif t.kind == 'SEQ':
                    off = 'offsetof(%s, %s)' % (vt, cname(m.name))
                else:
                    off = 'offsetof(%s, u.%s)' % (vt, cname(m.name))
                pres = '-1'
                if t.kind == 'SEQ' and (m.optional or m.ext):
                    pres = 'offsetof(%s, m.%sPresent)' % (vt, cname(m.name).rstrip('_'))
                dflt = '&kDefault_%s_%s' % (t.name, cname(m.name)) if m.default is not None else 'nullptr'
                out.append('  {"%s", &desc_%s, %s, %s, %s, %s},' % (m.name, m.type.name, off, pres, fl, dflt))
            out.append('};')
        if t.kind == 'ENUM':
            out.append('static const EnumItem kItems_%s[] = {%s};' % (
                t.name, ', '.join('{"%s", %d}' % (n, v) for n, v in t.items)))
        if t.kind == 'OPEN' and t.rows:
            out.append('static const OpenTypeRow kRows_%s[] = {%s};' % (
                t.name, ', '.join('{%d, &desc_%s}' % (i, rt.name) for i, rt in t.rows)))
        return out

    def default_value(self, m):
        t = m.type
        d = m.default
        if t.kind == 'INT':
            return str(self.r.value(d, t.named)) if not isinstance(d, int) else str(d)
        if t.kind == 'BOOLEAN':
            return '1' if d == 'TRUE' else '0'
        if t.kind == 'ENUM':
            return str(dict(t.items)[d])
        if t.kind == 'BITS' and isinstance(d, tuple):
            names = [x for x in d[1] if x != ',']
            bits = [t.named[n] for n in names]
            n = t.smin if t.fixed_size() else (max(bits) + 1 if bits else 0)
            data = [0] * ((n + 7) // 8)
            for b in bits:
                data[b // 8] |= 0x80 >> (b % 8)
            return '{%d, {%s}}' % (n, ', '.join('0x%02x' % x for x in data))
        raise AsnError('unsupported DEFAULT for %s' % m.name)

    def min_octets(self, t, depth=0):
        if depth > 40:
            return 0
        k = t.kind
        if k == 'INT':
            return 1
        if k in ('ENUM', 'BOOLEAN'):
            return 1
        if k == 'NULL':
            return 0
        if k in ('OCTETS', 'BITS', 'STRING'):
            return t.smin if (t.fixed_size() and k == 'OCTETS') else 1
        if k in ('OID', 'OPEN', 'SEQOF'):
            return 1
        if k == 'CHOICE':
            return 1
        if k == 'SEQ':
            n = 1 if (t.ext or any(m.optional or m.default is not None for m in t.members)) else 0
            for m in t.members:
                if not m.optional and m.default is None and not m.ext:
                    n += self.min_octets(m.type, depth + 1)
            return n
        return 0

    def desc(self, t):
        k = t.kind
        kind = {'INT': 'Integer', 'ENUM': 'Enumerated', 'BOOLEAN': 'Boolean', 'NULL': 'Null',
                'OCTETS': 'OctetString', 'BITS': 'BitString', 'STRING': 'CharString', 'OID': 'ObjectId',
                'SEQ': 'Sequence', 'SEQOF': 'SequenceOf', 'CHOICE': 'Choice', 'OPEN': 'OpenType'}[k]
        flags = []
        lb = ub = '0'
        width = 0
        vt = self.cpp(t) if k not in ('NULL',) else 'ASN1TNull'
        if k == 'INT':
            ct, signed = int_cpp(t)
            width = {'OSUINT8': 1, 'OSINT8': 1, 'OSUINT16': 2, 'OSINT16': 2, 'OSUINT32': 4, 'OSINT32': 4,
                     'OSUINT64': 8, 'OSINT64': 8}[ct]
            if signed:
                flags.append('kSigned')
            if not t.ext:
                if t.lb is not None:
                    flags.append('kHasLb')
                    lb = '(OSUINT64)(%dLL)' % t.lb if t.lb < 0 else '%dULL' % t.lb
                if t.ub is not None:
                    flags.append('kHasUb')
                    ub = '(OSUINT64)(%dLL)' % t.ub if t.ub < 0 else '%dULL' % t.ub
        if t.ext:
            flags.append('kExtensible')
        smin, smax = 0, 'UINT32_MAX'
        if k in ('OCTETS', 'BITS', 'STRING', 'SEQOF'):
            if t.smin is not None:
                smin = t.smin
                smax = str(t.smax) if t.smax is not None else 'UINT32_MAX'
                if not t.ext:
                    flags.append('kSized')
                if t.fixed_size():
                    flags.append('kFixedSize')
        if k == 'STRING':
            width = {'UTF8String': 0, 'IA5String': 1, 'PrintableString': 2, 'VisibleString': 3,
                     'NumericString': 4}[t.sk]
        members = 'nullptr'
        n = 0
        nroot = 0
        if k in ('SEQ', 'CHOICE') and t.members:
            members = 'kMembers_' + t.name
            n = len(t.members)
            nroot = t.nroot
        items = 'nullptr'
        if k == 'ENUM':
            items = 'kItems_' + t.name
            n = len(t.items)
            nroot = t.nroot
        rows = 'nullptr'
        rel = 'nullptr'
        if k == 'OPEN':
            if t.rows:
                rows = 'kRows_' + t.name
                n = len(t.rows)
            if t.rel:
                rel = '"%s"' % t.rel
        elem = '&desc_%s' % t.elem.name if k == 'SEQOF' else 'nullptr'
        ext_off = '0'
        if k == 'SEQ' and t.ext:
            ext_off = 'offsetof(ASN1T_%s, extElem1)' % t.name
        if k == 'CHOICE' and t.ext:
            ext_off = 'offsetof(ASN1T_%s, u.extElem1)' % t.name
        size = 'sizeof(%s)' % vt
        fl = '|'.join(flags) if flags else '0'
        return ['const TypeDesc desc_%s = {"%s", TypeKind::%s, %s, %d, %d, %d, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %d, %s};' % (
            t.name, t.asn_name, kind, fl, width, n, nroot, size, lb, ub, smin, smax, members, elem, items,
            rows, rel, self.min_octets(t), ext_off)]


def inner_named(self):
    """Inline constructed or constrained types that got their own <Parent>_<component> name."""
    out = []
    for t in self.all:
        if t.defined and t.asn_name not in self.done and t.kind in ('SEQ', 'CHOICE', 'SEQOF', 'OCTETS', 'ENUM', 'BITS', 'INT', 'STRING'):
            out.append((t.name, t))
    return out


Resolver.inner_named = inner_named


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--namespace', required=True)
    ap.add_argument('--out-base', required=True)
    ap.add_argument('modules', nargs='+')
    args = ap.parse_args()
    mods = []
    for path in args.modules:
        with open(path, 'rb') as f:
            text = f.read().decode('utf-8', errors='replace')
        try:
            mods.extend(Parser(tokenize(text)).modules())
        except AsnError as e:
            sys.exit('%s: %s' % (path, e))
    res = Resolver(mods)
    try:
        res.run()
        em = Emitter(res, args.namespace)
        em.header_name = args.out_base.rsplit('/', 1)[-1] + '.h'
        hdr, src = em.emit()
    except AsnError as e:
        sys.exit('asn1gen: %s' % e)
    for path, text in ((args.out_base + '.h', hdr), (args.out_base + '.cpp', src)):
        try:
            with open(path) as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        with open(path, 'w') as f:
            f.write(text)


if __name__ == '__main__':
    main()
