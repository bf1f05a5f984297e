#!/usr/bin/python3
"""Writes the fixtures of one simulated Linux device to tests/data/fleet/.

    bench/fleet_fixtures.py [OUTDIR]

The device: a small Debian server with four processors, 7.8 GB of memory
and procps-ng's free (no "-/+ buffers/cache:" line), one Ethernet interface
eth0 at 1000 Mb/s, one disk sda with two partitions, no removable disk, no
ACPI thermal zones, sshd running as pid 612 and cron as a running service.
Every answer is in the form the real command line prints on such a host;
the two-sample answers hold two different samples, as one second apart.

The files follow the fixture format of tests/platform/device_sim.py:
<sha256 of the exact command line>.out (standard output), optional .err and
.rc, and index.tsv naming the command line of each hash. The fleet answers
each command line the daemon sends with these (bench/fleet.py); the command
lines are kept here byte for byte as the daemon sends them.
"""
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "tests", "data", "fleet")

CPU = """cat /proc/stat | grep 'cpu[0-9]' && echo "--" && sleep 1 && cat /proc/stat | grep 'cpu[0-9]'"""
THERMAL = "ls /proc/acpi/thermal_zone"
REMOVABLE = """for usb_info in `dmesg | grep "removable disk" | awk '{print $3}' | uniq -u |  cut -c2-4`;  do  df | grep $usb_info | grep "media" | awk '{print $1,$5}';  done"""
MEM_TOTAL = """free -m | grep -E "Mem:" | awk '{print $2}'"""
MAJ_FLT = """ps xo maj_flt | awk '{SUM+=$1} END {print SUM}'"""
NET = """tail -n +3 /proc/net/dev | grep eth | grep -vi "peth" |  sed 's/: */:/g' | awk '{if ($9 > 0) print $1" "$9}'| cut -d":" -f1,2  --output-delimiter=" "  && sleep 1 && echo "--" &&tail -n +3 /proc/net/dev | grep eth | grep -vi "peth" |  sed 's/: */:/g' | awk '{if ($9 > 0)print $1" "$9}'| cut -d":" -f1,2  --output-delimiter=" \""""
PARTITIONS = """cat /proc/partitions | awk 'NR>3 {print $4}'"""
# The fallback sent when the designed removable-disk line prints nothing.
REMOVABLE_FALLBACK = ("""for d in /sys/block/*; do [ "$(cat "$d/removable" 2>/dev/null)" = 1 ] || """
                      """continue; df -P | awk -v n="${d##*/}" '$1 ~ ("^/dev/" n "p?[0-9]*$") && """
                      """$6 ~ /media/ {print $1, $5}'; done""")
MEM_USED_CACHE = """free -m | grep -E "cache:" | awk '{print $3}'"""
MEM_USED = """free -m | grep -E "Mem:" | awk '{print $3}'"""


def df(part):
    return "df /dev/'" + part + "' | awk '{print $1,$2,$4}' | awk 'NR > 1'"


def hdparm(part):
    return ("hdparm -I /dev/'" + part + "' | grep \"Serial Number:\" |"
            "awk -F\"Serial Number:\" '{print $2}'")


def ethtool(interface):
    return "ethtool '" + interface + "' | grep Speed | awk '{print $2}'| cut -d\"M\" -f1"


def id_search(name):
    return "top -b -n1 | tail -n +8 | grep -P -e '" + name + "'| awk '{print $1, $12}'"


def health(pid):
    return "top -b -n1 | tail -n +8 | awk '{if ($1 == " + pid + ") print $1,$9,$10,$12}'"


def service_status(name):
    return ("service '" + name + "' status 2> /dev/null| grep running | "
            "grep -Eiv \"not running|stopped|dead|inactive\" | wc -l ")


def service_start(name):
    return "service '" + name + "' start"


# (command line, stdout, exit status, stderr)
FIXTURES = [
    (CPU,
     "cpu0 1893461 2301 512870 98231877 41023 0 18211 0 0 0\n"
     "cpu1 1790212 1987 498112 98395550 39871 0 9023 0 0 0\n"
     "cpu2 1822905 2113 503344 98342101 40377 0 8832 0 0 0\n"
     "cpu3 1801128 2045 501871 98366009 40215 0 8710 0 0 0\n"
     "--\n"
     "cpu0 1893478 2301 512876 98231955 41023 0 18212 0 0 0\n"
     "cpu1 1790215 1987 498114 98395645 39871 0 9023 0 0 0\n"
     "cpu2 1822931 2113 503351 98342169 40378 0 8832 0 0 0\n"
     "cpu3 1801130 2045 501873 98366105 40215 0 8710 0 0 0\n", 0, ""),
    (THERMAL, "", 2, "ls: cannot access '/proc/acpi/thermal_zone': No such file or directory\n"),
    (REMOVABLE, "", 0, ""),
    (REMOVABLE_FALLBACK, "", 0, ""),
    (MEM_TOTAL, "7961\n", 0, ""),
    (MAJ_FLT, "1288\n", 0, ""),
    (NET, "eth0 8771236519 1093551204\n--\neth0 8771301877 1093562436\n", 0, ""),
    (PARTITIONS, "sda1\nsda2\nsda5\n", 0, ""),
    (MEM_USED_CACHE, "", 1, ""),
    (MEM_USED, "1874\n", 0, ""),
    (df("sda1"), "/dev/sda1 30832548 19201220\n", 0, ""),
    (df("sda2"), "", 0, "df: /dev/sda2: can't find mount point\n"),
    (df("sda5"), "/dev/sda5 8158208 7803412\n", 0, ""),
    (hdparm("sda1"), " WD-WCC4N7KXJ2RF\n", 0, ""),
    (hdparm("sda5"), " WD-WCC4N7KXJ2RF\n", 0, ""),
    (ethtool("eth0"), "1000\n", 0, ""),
    (id_search("sshd"), "612 sshd\n", 0, ""),
    (health("612"), "612 0.0 0.1 sshd\n", 0, ""),
    (service_status("cron"), "1\n", 0, ""),
    (service_start("cron"), "", 0, ""),
]


def main(argv):
    out = argv[1] if len(argv) > 1 else DEFAULT_OUT
    os.makedirs(out, exist_ok=True)
    index = []
    for command, stdout, rc, stderr in FIXTURES:
        h = hashlib.sha256(command.encode()).hexdigest()
        with open(os.path.join(out, h + ".out"), "w") as f:
            f.write(stdout)
        for ext, text, default in ((".rc", "%d\n" % rc, "0\n"), (".err", stderr, "")):
            path = os.path.join(out, h + ext)
            if text != default:
                with open(path, "w") as f:
                    f.write(text)
            elif os.path.exists(path):
                os.unlink(path)
        index.append(h + "\t" + command.replace("\\", "\\\\").replace("\t", "\\t"))
    with open(os.path.join(out, "index.tsv"), "w") as f:
        f.write("\n".join(index) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
