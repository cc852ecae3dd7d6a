"""Writes a deterministic SQL script for the sqlite3 benchmark."""
import random
import sys

n = int(sys.argv[1]) if len(sys.argv) > 1 else 60000
rnd = random.Random(5)
words = ["".join(rnd.choice("abcdefghij") for _ in range(rnd.randint(3, 14))) for _ in range(800)]
print("PRAGMA cache_size = 20000;")
print("CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, val REAL, note TEXT);")
print("BEGIN;")
for i in range(n):
    note = " ".join(rnd.choice(words) for _ in range(rnd.randint(1, 12)))
    print(f"INSERT INTO item VALUES({i}, '{rnd.choice(words)}', {rnd.randint(0, 499)}, "
          f"{rnd.random() * 1000:.4f}, '{note}');")
print("COMMIT;")
print("CREATE INDEX item_name ON item(name);")
print("CREATE INDEX item_grp ON item(grp, val);")
print("SELECT count(*), sum(length(note)), round(sum(val), 2) FROM item;")
print("SELECT grp, count(*), round(avg(val), 3), max(name) FROM item GROUP BY grp ORDER BY grp LIMIT 20;")
print("SELECT name, count(*) AS c FROM item GROUP BY name ORDER BY c DESC, name LIMIT 20;")
print("SELECT a.grp, count(*) FROM item a JOIN item b ON a.name = b.name AND a.id < b.id "
      "WHERE a.grp < 40 GROUP BY a.grp ORDER BY a.grp LIMIT 10;")
print("UPDATE item SET note = note || ' ' || name WHERE grp % 3 = 0;")
print("DELETE FROM item WHERE val < 250;")
print("SELECT count(*), sum(length(note)) FROM item;")
print("SELECT group_concat(name, ',') FROM (SELECT name FROM item ORDER BY note, id LIMIT 200);")
