"""Writes a large deterministic C file for the compile benchmark."""
import random
import sys

n = int(sys.argv[1]) if len(sys.argv) > 1 else 400
rnd = random.Random(77)
out = ["#include <stddef.h>", "struct rec { int a, b; double c; char name[16]; struct rec *next; };"]
for i in range(n):
    k = rnd.randint(3, 9)
    out.append(f"static int table_{i}[{k * 4}] = {{{', '.join(str(rnd.randint(0, 999)) for _ in range(k * 4))}}};")
    out.append(f"int f_{i}(struct rec *r, int x) {{")
    out.append("  int acc = 0;")
    for j in range(k):
        op = rnd.choice(["+", "-", "^", "|"])
        out.append(f"  for (int i{j} = 0; i{j} < {rnd.randint(2, 40)}; i{j}++) {{")
        out.append(f"    acc = acc {op} table_{i}[(i{j} + x) % {k * 4}] * {rnd.randint(1, 17)};")
        out.append(f"    if (r && r->a > acc) {{ r->b += i{j}; r = r->next; }}")
        out.append(f"    switch ((acc + x) & 7) {{ case 0: acc += {j}; break; case 3: acc -= x; break;"
                   f" case 5: acc ^= {rnd.randint(1, 1 << 20)}; break; default: acc++; }}")
        out.append("  }")
    if i:
        out.append(f"  acc += f_{rnd.randint(0, i - 1)}(r, acc & 15);")
    out.append("  return acc;")
    out.append("}")
print("\n".join(out))
