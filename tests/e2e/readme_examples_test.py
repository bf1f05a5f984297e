#!/usr/bin/python3
"""Every kestctl line of the README's examples runs as written.

    readme_examples_test.py README BIN_DIR

Each line of a ```sh block that calls kestctl (alone, or as the end of a
pipe) runs against a store of its own holding one registered device, whose
identifier stands for <ID>; "A / B" lines are two commands. Lines that
need what no test has (a PostgreSQL server named in the line) are left out
and counted. A line that fails fails the test with its error."""
import os
import re
import subprocess
import sys
import tempfile


def example_lines(readme):
    lines, block = [], False
    with open(readme, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("```"):
                block = line.strip() == "```sh"
                continue
            if not block:
                continue
            command = re.sub(r"\s+#.*$", "", line).strip()
            if "kestctl " in command and not command.startswith("#"):
                lines.extend(c.strip() for c in command.split(" / "))
    return lines


def main():
    readme, bin_dir = sys.argv[1], sys.argv[2]
    lines = example_lines(readme)
    assert len(lines) >= 10, lines
    failures, skipped = [], 0
    for line in lines:
        if "postgresql://" in line:
            skipped += 1
            continue
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, KEST_STORE=os.path.join(tmp, "kest.db"), PW="example pw",
                       PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
            add = subprocess.run(["kestctl", "device", "add", "--ip", "127.0.7.1", "--os", "linux",
                                  "--user", "ops", "--password-stdin"], env=env, input="pw\n",
                                 capture_output=True, text=True)
            if add.returncode != 0:
                failures.append("setup: " + add.stderr)
                break
            device = add.stdout.split()[0]
            command = line.replace("<ID>", device)
            r = subprocess.run(["/bin/bash", "-c", command], env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                failures.append("%s\n  -> exit %d: %s" % (line, r.returncode, r.stderr.strip()))
    print("%d README lines run, %d left out (need a PostgreSQL server)" %
          (len(lines) - skipped, skipped))
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
