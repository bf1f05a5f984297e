#!/usr/bin/python3
"""recorded_answers.py: winhost's classes and instances (its --data JSON)
built from the answers the stand-in `wmic` gives (index.tsv and the answer
files of its data folder), so that a WMI client over the network gets from
winhost what the stand-in prints for every query it answers.

    recorded_answers.py [--data-dir DIR] [-o FILE]

DIR defaults to the stand-in's (tests/data/windows/device); the JSON goes to
FILE or standard output.

How the answers become classes:
- the class (its name as the "CLASS:" line spells it) and its instances
  come from each answer; the properties' CIM types and keys from KNOWN
  below, the schema of the classes a Windows host has (the columns of an
  answer are the selected properties and the keys, so a class not in KNOWN
  gets those of its columns that were not selected as keys, and integer
  or text types from the values);
- instances with the same key values are one instance; a property that an
  answer shows with another value than an earlier one (a counter read
  twice) becomes {"samples": [...]}, indexed by the number of queries on
  the class before it, which is how winhost hands them out;
- a property that only the WHERE clause names gets the value the clause
  asks for (= gives the literal, LIKE 'Fixed%' gives "Fixed"), so that
  winhost's filter picks the instance as the recorded answer did;
- a query answering nothing still makes its class known, so that it is
  answered with nothing rather than an invalid class.
Only queries in root/cimv2 are taken (the namespace winhost serves).
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import wql  # noqa: E402

DEFAULT_DATA = os.path.normpath(os.path.join(HERE, "..", "..", "data", "windows", "device"))
NAMESPACE = "root/cimv2"

# The schema of the classes the daemon asks for: [name, CIM type, key].
KNOWN = {
    "Win32_ComputerSystem": {
        "superclasses": ["CIM_UnitaryComputerSystem", "CIM_ComputerSystem", "CIM_System",
                         "CIM_LogicalElement", "CIM_ManagedSystemElement"],
        "properties": [["Name", "string", True], ["TotalPhysicalMemory", "uint64"]]},
    "Win32_DiskDrive": {
        "superclasses": ["CIM_DiskDrive", "CIM_MediaAccessDevice", "CIM_LogicalDevice",
                         "CIM_LogicalElement", "CIM_ManagedSystemElement"],
        "properties": [["DeviceID", "string", True], ["MediaType", "string"],
                       ["Size", "uint64"]]},
    "Win32_LogicalDisk": {
        "superclasses": ["CIM_LogicalDisk", "CIM_StorageExtent", "CIM_LogicalDevice",
                         "CIM_LogicalElement", "CIM_ManagedSystemElement"],
        "properties": [["DeviceID", "string", True], ["Caption", "string"],
                       ["DriveType", "uint32"], ["FileSystem", "string"],
                       ["FreeSpace", "uint64"], ["Size", "uint64"]]},
    "Win32_NetworkAdapterConfiguration": {
        "superclasses": ["CIM_Setting"],
        "properties": [["Index", "uint32", True], ["IPEnabled", "boolean"],
                       ["MACAddress", "string"]]},
    "Win32_LogicalDiskToPartition": {
        "superclasses": ["CIM_BasedOn", "CIM_Dependency"],
        "properties": [["Antecedent", "reference", True], ["Dependent", "reference", True]]},
    "Win32_DiskDriveToDiskPartition": {
        "superclasses": ["CIM_MediaPresent", "CIM_Dependency"],
        "properties": [["Antecedent", "reference", True], ["Dependent", "reference", True]]},
    "Win32_PerfFormattedData_PerfOS_Processor": {
        "superclasses": ["Win32_PerfFormattedData", "Win32_Perf", "CIM_StatisticalInformation"],
        "properties": [["Name", "string", True], ["PercentProcessorTime", "uint64"]]},
    "Win32_PerfFormattedData_PerfOS_Memory": {
        "superclasses": ["Win32_PerfFormattedData", "Win32_Perf", "CIM_StatisticalInformation"],
        "properties": [["AvailableMBytes", "uint64"]]},
    "Win32_PerfRawData_PerfDisk_LogicalDisk": {
        "superclasses": ["Win32_PerfRawData", "Win32_Perf", "CIM_StatisticalInformation"],
        "properties": [["Name", "string", True], ["DiskReadsPersec", "uint32"],
                       ["DiskWritesPersec", "uint32"]]},
    "Win32_PerfFormattedData_PerfDisk_LogicalDisk": {
        "superclasses": ["Win32_PerfFormattedData", "Win32_Perf", "CIM_StatisticalInformation"],
        "properties": [["Name", "string", True], ["PercentFreeSpace", "uint32"]]},
    "Win32_PerfRawData_Tcpip_NetworkInterface": {
        "superclasses": ["Win32_PerfRawData", "Win32_Perf", "CIM_StatisticalInformation"],
        "properties": [["Name", "string", True], ["BytesReceivedPersec", "uint64"],
                       ["BytesSentPersec", "uint64"], ["CurrentBandwidth", "uint64"],
                       ["Timestamp_Sys100NS", "uint64"]]},
    "Win32_PerfFormattedData_PerfProc_Process": {
        "superclasses": ["Win32_PerfFormattedData", "Win32_Perf", "CIM_StatisticalInformation"],
        "properties": [["Name", "string", True], ["IDProcess", "uint32"],
                       ["PercentProcessorTime", "uint64"], ["WorkingSet", "uint64"]]},
    # A board maker's sensor class: no key; a reading the board lacks is
    # the text "Unsupported".
    "Win32_ITEFanTempData": {
        "superclasses": [],
        "properties": [["CPUFanSpeed", "uint32"], ["CPUTemperature", "uint32"],
                       ["SystemFanSpeed", "uint32"], ["SystemTemperature", "string"]]},
}
KNOWN_BY_LOWER = {k.lower(): (k, v) for k, v in KNOWN.items()}

INTEGER_TYPES = ("sint8", "uint8", "sint16", "uint16", "sint32", "uint32", "sint64", "uint64")


def read_index(data_dir):
    """[(answer file or "", namespace, wql)] as the stand-in reads index.tsv."""
    out = []
    with open(os.path.join(data_dir, "index.tsv"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#") or "\t" not in line:
                continue
            name, query = line.split("\t", 1)
            ns, _, query = query.rpartition("\t") if "\t" in query else (NAMESPACE, "", query)
            out.append((name, ns, query))
    return out


def read_answer(path):
    """[(class, [column], [[cell]])] of one answer file."""
    blocks = []
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8").split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line:
            i += 1
            continue
        if not line.startswith("CLASS: ") or i + 1 >= len(lines):
            raise ValueError("%s: line %d is no CLASS line" % (path, i + 1))
        columns = lines[i + 1].split("|")
        rows = []
        i += 2
        while i < len(lines) and lines[i] and not lines[i].startswith("CLASS: "):
            cells = lines[i].split("|")
            if len(cells) != len(columns):
                raise ValueError("%s: line %d has %d cells for %d columns" % (
                    path, i + 1, len(cells), len(columns)))
            rows.append(cells)
            i += 1
        blocks.append((line[len("CLASS: "):], columns, rows))
    return blocks


class ClassBuilder:
    def __init__(self, name, known):
        self.name = name
        self.known = known is not None
        self.superclasses = list(known["superclasses"]) if known else []
        self.properties = [list(p) for p in known["properties"]] if known else []
        self.instances = []   # [{name: value}]
        self.queries = 0      # queries on the class taken so far

    def prop(self, name):
        for p in self.properties:
            if p[0].lower() == name.lower():
                return p
        return None

    def keys(self):
        return [p[0] for p in self.properties if len(p) > 2 and p[2]]

    def add_property(self, name, cim_type, key=False):
        if self.prop(name) is None:
            self.properties.append([name, cim_type, True] if key else [name, cim_type])

    def value(self, name, text):
        cim_type = self.prop(name)[1]
        if text == "(null)":
            return None
        if cim_type in INTEGER_TYPES:
            return int(text)
        if cim_type in ("real32", "real64"):
            return float(text)
        if cim_type == "boolean":
            return text.lower() == "true"
        return text

    def merge(self, values, query_number):
        keys = self.keys()
        ident = [values.get(k) for k in keys]
        for inst in self.instances:
            if [plain(inst.get(k)) for k in keys] == ident:
                break
        else:
            self.instances.append(dict(values))
            return
        for k, v in values.items():
            old = inst.get(k)
            if k not in inst:
                inst[k] = v
            elif isinstance(old, dict):
                samples = old["samples"]
                samples += [samples[-1]] * (query_number + 1 - len(samples))
                samples[query_number] = v
            elif old != v:
                inst[k] = {"samples": [old] * query_number + [v]}

    def as_data(self):
        return {"superclasses": self.superclasses, "properties": self.properties,
                "instances": self.instances}


def plain(v):
    return v["samples"][-1] if isinstance(v, dict) else v


def wanted_values(node, builder):
    """{property: value} that the AND-joined = and LIKE comparisons of a
    WHERE clause ask for."""
    out = {}
    if node is None:
        return out
    if node[0] == "and":
        out.update(wanted_values(node[1], builder))
        out.update(wanted_values(node[2], builder))
    elif node[0] == "cmp" and node[2] == "=":
        p = builder.prop(node[1])
        kind, lit = node[3]
        if p is not None:
            out[p[0]] = builder.value(p[0], lit if kind != "boolean" else str(lit))
    elif node[0] == "like" and not node[3]:
        p = builder.prop(node[1])
        if p is not None and "[" not in node[2]:
            out[p[0]] = node[2].replace("%", "").replace("_", "x")
    return out


def build(data_dir=DEFAULT_DATA):
    """winhost's classes for the stand-in's answers in `data_dir`."""
    classes = {}  # lower-case name -> ClassBuilder

    def builder_for(name):
        b = classes.get(name.lower())
        if b is None:
            known_name, known = KNOWN_BY_LOWER.get(name.lower(), (name, None))
            b = classes[name.lower()] = ClassBuilder(known_name if known else name, known)
        return b

    for answer, ns, query in read_index(data_dir):
        if ns.replace("\\", "/").strip("/").lower() != NAMESPACE:
            continue
        parsed = wql.parse(query)
        selected = {p.lower() for p in parsed.properties} if parsed.properties else None
        blocks = read_answer(os.path.join(data_dir, answer)) if answer else []
        if not blocks:
            b = builder_for(parsed.class_name)
            for name in (parsed.properties or []):
                b.add_property(name, "string")
        for class_name, columns, rows in blocks:
            b = builder_for(class_name)
            b.name = class_name
            for c in columns:
                if b.prop(c) is None:
                    texts = [r[columns.index(c)] for r in rows if r[columns.index(c)] != "(null)"]
                    numeric = texts and all(t.lstrip("-").isdigit() for t in texts)
                    b.add_property(c, ("sint64" if any(t.startswith("-") for t in texts)
                                       else "uint64") if numeric else "string",
                                   key=selected is not None and c.lower() not in selected)
            for row in rows:
                values = {c: b.value(c, cell) for c, cell in zip(columns, row)}
                for k, v in wanted_values(parsed.where, b).items():
                    values.setdefault(k, v)
                b.merge(values, b.queries)
        for b in {id(x): x for x in
                  [builder_for(parsed.class_name)] + [builder_for(c) for c, _, _ in blocks]}.values():
            b.queries += 1
    return {b.name: b.as_data() for b in classes.values()}


def main(argv=None):
    parser = argparse.ArgumentParser(prog="recorded_answers.py")
    parser.add_argument("--data-dir", default=os.environ.get("KEST_FAKE_WMI_DATA", DEFAULT_DATA))
    parser.add_argument("-o", "--output")
    args = parser.parse_args(argv)
    text = json.dumps(build(args.data_dir), indent=1) + "\n"
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
