#!/usr/bin/env python3
"""Per-request costs of a callgrind file: callgrind_top.py FILE REQUESTS [TOP [REGEX]]

Prints the functions by self and by inclusive cost (the first event, Ir, divided by
REQUESTS) and the system calls per request, then the self cost by source directory (of the function, and of the line, which
puts inlined code with its header). With REGEX, prints instead the callers and callees of
the functions whose name matches it, with calls and inclusive cost per request.
"""
import collections
import re
import sys


def parse(path):
    names = {}

    def name(kind, v):
        m = re.match(r'\((\d+)\)(?: (.*))?', v)
        if not m:
            return v
        key = (kind, m.group(1))
        if m.group(2) is not None:
            names[key] = m.group(2)
        return names.get(key, v)

    self_cost, by_fl, by_fi = collections.Counter(), collections.Counter(), collections.Counter()
    arc_cost, arc_calls = collections.Counter(), collections.Counter()
    ob = fl = fi = fn = cfn = None
    pending = None
    for line in open(path):
        line = line.rstrip('\n')
        if not line or line[0] == '#':
            continue
        c = line[0]
        if c.isdigit() or c in '+-*':
            v = line.split()
            x = int(v[1]) if len(v) > 1 else 0
            if pending is not None:
                arc_cost[(fn, cfn)] += x
                arc_calls[(fn, cfn)] += pending
                pending = None
            else:
                self_cost[fn] += x
                own = 'zarvex' in (ob or '')
                by_fl[fl if own else ob] += x
                by_fi[fi if own else ob] += x
            continue
        k, _, val = line.partition('=')
        if k == 'fn':
            fn = name('fn', val)
            fi = fl
        elif k == 'cfn':
            cfn = name('fn', val)
        elif k == 'fl':
            fl = fi = name('fl', val)
        elif k in ('fi', 'fe'):
            fi = name('fl', val)
        elif k in ('cfi', 'cfl'):
            name('fl', val)
        elif k == 'ob':
            ob = name('ob', val)
        elif k == 'cob':
            name('ob', val)
        elif k == 'calls':
            pending = int(val.split()[0])
    return self_cost, by_fl, by_fi, arc_cost, arc_calls


def short(s):
    s = re.sub(r'\(zarvex::[^()]*\)::_ZN\S*\.Frame\*\)', '(...)', s or '?')
    s = s.replace('std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >', 'std::string')
    s = s.replace('std::basic_string_view<char, std::char_traits<char> >', 'std::string_view')
    s = s.replace('boost::asio::', 'asio::')
    return s[:140]


def area(f):
    f = f or '?'
    m = re.search(r'/src/(\w+)/(\w+)(\.\w+)?', f)
    if m:
        return 'src/%s' % m.group(1) if m.group(3) else 'src/%s/%s' % (m.group(1), m.group(2))
    if '/include/boost/' in f:
        return 'boost headers'
    if '/include/c++/' in f:
        return 'libstdc++ headers'
    return f.split('/')[-1]


def main():
    path, n = sys.argv[1], int(sys.argv[2])
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    self_cost, by_fl, by_fi, arc_cost, arc_calls = parse(path)
    total = sum(self_cost.values())
    if len(sys.argv) > 4:
        pat = re.compile(sys.argv[4])
        for (a, b), v in sorted(arc_cost.items(), key=lambda x: -x[1]):
            if pat.search(b or ''):
                print('%8.0f Ir %6.2f calls  %s  <-  %s' % (v / n, arc_calls[(a, b)] / n, short(b)[:70], short(a)))
        print()
        for (a, b), v in sorted(arc_cost.items(), key=lambda x: -x[1]):
            if pat.search(a or '') and v / n >= 10:
                print('%8.0f Ir %6.2f calls  %s  ->  %s' % (v / n, arc_calls[(a, b)] / n, short(a)[:70], short(b)))
        return
    # The I/O pattern: which reads found their bytes ready moves the totals between runs.
    calls_of = collections.Counter()
    for (a, b), k in arc_calls.items():
        if b in ('recv', 'recvmsg', 'sendmsg', 'send', 'epoll_wait', 'epoll_ctl', 'writev', 'readv'):
            calls_of[b] += k
    print('system calls per request: ' + ', '.join('%s %.2f' % (b, k / n) for b, k in sorted(calls_of.items())))
    incl = collections.Counter(self_cost)
    for (a, b), v in arc_cost.items():
        if a != b:
            incl[a] += v
    print('-- self, Ir per request (all functions: %.0f) --' % (total / n))
    for f, v in self_cost.most_common(top):
        print('%8.0f %5.1f%%  %s' % (v / n, 100 * v / total, short(f)))
    print('-- inclusive, Ir per request (a coroutine counts only the turns callgrind saw it called in) --')
    for f, v in incl.most_common(top):
        print('%8.0f %5.1f%%  %s' % (v / n, 100 * v / total, short(f)))
    for title, cost in (('the function\'s file', by_fl), ('the line\'s file: inlined code with its header', by_fi)):
        agg = collections.Counter()
        for f, v in cost.items():
            agg[area(f)] += v
        print('-- self by directory of %s --' % title)
        for f, v in agg.most_common(25):
            print('%8.0f %5.1f%%  %s' % (v / n, 100 * v / total, f))


if __name__ == '__main__':
    main()
