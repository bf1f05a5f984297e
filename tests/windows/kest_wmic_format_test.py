#!/usr/bin/python3
"""kest-wmic prints WMI objects as Samba's old wmic client did.

The objects are impacket IWbemClassObject instances decoded from WMI object
encodings (tests/harness/wmi/wmio_objects.py), as IEnumWbemClassObject::Next
gives them to the client. The program is loaded before any object is built,
so whatever it changes in impacket's decoding applies here as it does to
objects off the wire. Exits with 77 (skipped) when impacket is missing.
"""
import importlib.machinery
import importlib.util
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "kest-wmic", "kest-wmic"))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "harness", "wmi")))

try:
    import impacket.dcerpc.v5.dcom.wmi  # noqa: F401
except ImportError as exc:
    print("skipped: impacket cannot be imported (%s)" % exc)
    sys.exit(77)


def load_program():
    loader = importlib.machinery.SourceFileLoader("kest_wmic", PROGRAM)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("kest_wmic", loader))
    loader.exec_module(module)
    return module


kest_wmic = load_program()

from wmio_objects import (  # noqa: E402
    ARRAY, CIM_ARRAY_STRING, CIM_ARRAY_UINT32, CIM_ARRAY_UINT64, CIM_BOOLEAN, CIM_DATETIME,
    CIM_REAL64, CIM_REFERENCE, CIM_SINT32, CIM_STRING, CIM_UINT32, CIM_UINT64, Prop, instance)

SERVER = r"\\WIN-TEST01\root\cimv2:"
PARTITION_REF = SERVER + r'Win32_DiskPartition.DeviceID="Disk #0, Partition #1"'
DISK_REF = SERVER + r'Win32_LogicalDisk.DeviceID="C:"'
LEASE = "20240101120000.000000+060"


def logical_disk(device_id, volume_name=None):
    return instance("Win32_LogicalDisk", [
        Prop("DeviceID", CIM_STRING, device_id, key=True),
        Prop("__PATH", CIM_STRING, SERVER + 'Win32_LogicalDisk.DeviceID="%s"' % device_id),
        Prop("Size", CIM_UINT64, 16000000000, inherited=True),
        Prop("FreeSpace", CIM_UINT64, 4000000000, inherited=True),
        Prop("VolumeName", CIM_STRING, volume_name),
        Prop("DriveType", CIM_UINT32, 3),
        Prop("Compressed", CIM_BOOLEAN, False),
    ], superclasses=("CIM_LogicalDisk", "CIM_StorageExtent"))


def disk_partition():
    return instance("Win32_DiskPartition", [
        Prop("DeviceID", CIM_STRING, "Disk #0, Partition #1", key=True),
        Prop("Bootable", CIM_BOOLEAN, True),
        Prop("Index", CIM_UINT32, 1),
        Prop("Size", CIM_UINT64, 16105078784),
        Prop("Type", CIM_STRING, "Installable File System"),
    ], superclasses=("CIM_DiskPartition",))


def disk_to_partition():
    return instance("Win32_LogicalDiskToPartition", [
        Prop("Antecedent", CIM_REFERENCE, PARTITION_REF, key=True),
        Prop("Dependent", CIM_REFERENCE, DISK_REF, key=True),
        Prop("StartingAddress", CIM_UINT64, 1048576),
        Prop("EndingAddress", CIM_UINT64, 16106127359),
    ])


def network_adapter():
    return instance("Win32_NetworkAdapterConfiguration", [
        Prop("Index", CIM_UINT32, 7, key=True),
        Prop("Description", CIM_STRING, "Intel(R) 82574L Gigabit Network Connection"),
        Prop("IPEnabled", CIM_BOOLEAN, True),
        Prop("IPAddress", CIM_ARRAY_STRING, ["192.168.1.10", "fe80::1"]),
        Prop("IPSubnet", CIM_ARRAY_STRING, ["255.255.255.0", "64"]),
        Prop("DefaultIPGateway", CIM_ARRAY_STRING, []),
        Prop("DNSServerSearchOrder", CIM_ARRAY_STRING, None),
        Prop("IPXFrameType", CIM_ARRAY_UINT32, [0, 1]),
        Prop("DHCPLeaseObtained", CIM_DATETIME, LEASE),
        Prop("MTU", CIM_UINT32, None),
    ], superclasses=("CIM_Setting",))


def time_zone():
    return instance("Win32_TimeZone", [
        Prop("StandardName", CIM_STRING, "Pacific Standard Time", key=True),
        Prop("Bias", CIM_SINT32, -480),
        Prop("DaylightBias", CIM_SINT32, -60),
    ])


def stability_metrics():
    return instance("Win32_ReliabilityStabilityMetrics", [
        Prop("TimeGenerated", CIM_DATETIME, "20240101120000.000000-000", key=True),
        Prop("SystemStabilityIndex", CIM_REAL64, 1.5),
    ])


def mixed_case_names():
    return instance("Kest_Sample", [
        Prop("b", CIM_STRING, "2"),
        Prop("A", CIM_STRING, "1"),
        Prop("C", CIM_STRING, "3"),
    ])


DISK_HEADER = "Compressed|DeviceID|DriveType|FreeSpace|Size|VolumeName\n"
NIC_HEADER = ("DefaultIPGateway|Description|DHCPLeaseObtained|DNSServerSearchOrder|Index|"
              "IPAddress|IPEnabled|IPSubnet|IPXFrameType|MTU\n")
NIC_ROW = ("()|Intel(R) 82574L Gigabit Network Connection|" + LEASE + "|(null)|7|"
           "(192.168.1.10,fe80::1)|True|(255.255.255.0,64)|(0,1)|(null)\n")

# (what is shown, objects, query, delimiter (None: the default), output)
CASES = [
    ("every property but system ones without a query",
     lambda: [logical_disk("C:")], None, None,
     "CLASS: Win32_LogicalDisk\n" + DISK_HEADER + "False|C:|3|4000000000|16000000000|(null)\n"),
    ("SELECT * is every property but system ones",
     lambda: [logical_disk("C:")], "SELECT * FROM Win32_LogicalDisk", None,
     "CLASS: Win32_LogicalDisk\n" + DISK_HEADER + "False|C:|3|4000000000|16000000000|(null)\n"),
    ("header sorted without regard to case",
     lambda: [mixed_case_names()], None, None,
     "CLASS: Kest_Sample\nA|b|C\n1|2|3\n"),
    ("key property added when not selected",
     lambda: [logical_disk("C:")], "SELECT Size FROM Win32_LogicalDisk", None,
     "CLASS: Win32_LogicalDisk\nDeviceID|Size\nC:|16000000000\n"),
    ("selection matched without regard to case, names as the object spells them",
     lambda: [logical_disk("C:")],
     "select volumename, SIZE from Win32_LogicalDisk where DriveType = 3", None,
     "CLASS: Win32_LogicalDisk\nDeviceID|Size|VolumeName\nC:|16000000000|(null)\n"),
    ("a selected system property is not shown",
     lambda: [logical_disk("C:")], "SELECT __PATH, Size FROM Win32_LogicalDisk", None,
     "CLASS: Win32_LogicalDisk\nDeviceID|Size\nC:|16000000000\n"),
    ("nulls, arrays (empty, null, strings, uint32), datetime, boolean true",
     lambda: [network_adapter()], "SELECT * FROM Win32_NetworkAdapterConfiguration", None,
     "CLASS: Win32_NetworkAdapterConfiguration\n" + NIC_HEADER + NIC_ROW),
    ("references printed unchanged, both keys added",
     lambda: [disk_to_partition()],
     "SELECT StartingAddress FROM Win32_LogicalDiskToPartition", None,
     "CLASS: Win32_LogicalDiskToPartition\nAntecedent|Dependent|StartingAddress\n"
     + PARTITION_REF + "|" + DISK_REF + "|1048576\n"),
    ("negative integers",
     lambda: [time_zone()], "SELECT Bias, DaylightBias FROM Win32_TimeZone", None,
     "CLASS: Win32_TimeZone\nBias|DaylightBias|StandardName\n-480|-60|Pacific Standard Time\n"),
    # impacket 0.10.0 alone cannot decode a real (it slices its heap with the
    # value), so this one holds only if the program handles reals itself.
    ("real number",
     lambda: [stability_metrics()], None, None,
     "CLASS: Win32_ReliabilityStabilityMetrics\nSystemStabilityIndex|TimeGenerated\n"
     "1.5|20240101120000.000000-000\n"),
    ("comma delimiter",
     lambda: [logical_disk("C:")], "SELECT Size, VolumeName FROM Win32_LogicalDisk", ",",
     "CLASS: Win32_LogicalDisk\nDeviceID,Size,VolumeName\nC:,16000000000,(null)\n"),
    ("delimiter of two characters; array elements still joined by a comma",
     lambda: [network_adapter()], "SELECT IPSubnet FROM Win32_NetworkAdapterConfiguration", "::",
     "CLASS: Win32_NetworkAdapterConfiguration\nIndex::IPSubnet\n7::(255.255.255.0,64)\n"),
    ("CLASS and header again whenever the class changes; ISO-8859-1 and UTF-16 text",
     lambda: [logical_disk("C:"), logical_disk("D:", "Données"), disk_partition(),
              logical_disk("E:", "Łódź")], None, None,
     "CLASS: Win32_LogicalDisk\n" + DISK_HEADER
     + "False|C:|3|4000000000|16000000000|(null)\n"
     + "False|D:|3|4000000000|16000000000|Données\n"
     + "CLASS: Win32_DiskPartition\nBootable|DeviceID|Index|Size|Type\n"
     + "True|Disk #0, Partition #1|1|16105078784|Installable File System\n"
     + "CLASS: Win32_LogicalDisk\n" + DISK_HEADER
     + "False|E:|3|4000000000|16000000000|Łódź\n"),
    ("no objects, no output",
     lambda: [], "SELECT * FROM Win32_LogicalDisk", None, ""),
    # Values impacket 0.10.0 alone decodes wrongly: the program decodes them.
    ("all-ones 32-bit integer is a number, not a null",
     lambda: [instance("Kest_Counter", [Prop("Id", CIM_UINT32, 1, key=True),
                                        Prop("Value", CIM_UINT32, 0xFFFFFFFF)])], None, None,
     "CLASS: Kest_Counter\nId|Value\n1|4294967295\n"),
    ("arrays of datetimes and references, and an inherited string array",
     lambda: [instance("Kest_Arrays", [
         Prop("Id", CIM_UINT32, 1, key=True),
         Prop("Times", ARRAY | CIM_DATETIME, [LEASE, LEASE]),
         Prop("Refs", ARRAY | CIM_REFERENCE, [DISK_REF]),
         Prop("Names", CIM_ARRAY_STRING, ["a", "b"], inherited=True)])], None, None,
     "CLASS: Kest_Arrays\nId|Names|Refs|Times\n1|(a,b)|(%s)|(%s,%s)\n" % (DISK_REF, LEASE, LEASE)),
    ("UTF-16 text whose code units end in a zero byte",
     lambda: [instance("Kest_Text", [Prop("Name", CIM_STRING, "A\u4e00", key=True)])], None, None,
     "CLASS: Kest_Text\nName\nA\u4e00\n"),
]


class FormatObjectsTest(unittest.TestCase):
    def test_output(self):
        for what, objects, query, delimiter, expected in CASES:
            with self.subTest(what):
                args = {"query": query}
                if delimiter is not None:
                    args["delimiter"] = delimiter
                # Any iterable will do, as Next's results are handed over.
                got = kest_wmic.format_objects(iter(objects()), **args)
                self.assertEqual(got, expected)


DEVICE_DATA = os.path.normpath(os.path.join(HERE, "..", "data", "windows", "device"))


def recorded_answers():
    """(query, recorded classic-client output) of every answer of the
    simulated Windows device the daemon's tests poll (index.tsv)."""
    with open(os.path.join(DEVICE_DATA, "index.tsv"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#") or "\t" not in line:
                continue
            name, query = line.split("\t", 1)
            if name:
                with open(os.path.join(DEVICE_DATA, name), encoding="utf-8") as answer:
                    yield query, answer.read()


def objects_for(query, text):
    """The instances a host would send for a recorded answer: its class,
    one property per header column, declared in reverse order (so that
    only the formatter's sort can restore the header); a column the query
    did not select is a key (the classic client showed it for that reason);
    numbers as uint64, references as references, the rest as strings."""
    lines = text.split("\n")
    class_name = lines[0][len("CLASS: "):]
    header = lines[1].split("|")
    selected = kest_wmic.selected_properties(query)
    for row in lines[2:]:
        if not row:
            continue
        props = []
        for column, cell in reversed(list(zip(header, row.split("|")))):
            key = selected is not None and column.lower() not in selected
            if cell == "(null)":
                props.append(Prop(column, CIM_STRING, None, key=key))
            elif cell.isdigit():
                props.append(Prop(column, CIM_UINT64, int(cell), key=key))
            elif cell.startswith("\\\\"):
                props.append(Prop(column, CIM_REFERENCE, cell, key=key))
            else:
                props.append(Prop(column, CIM_STRING, cell, key=key))
        yield instance(class_name, props)


class RecordedAnswersTest(unittest.TestCase):
    """For every query the daemon sends the simulated device, the program
    prints exactly what the classic client printed: the Windows tests that
    run the daemon on those recorded answers hold for kest-wmic's output."""

    def test_same_text_as_the_classic_client(self):
        answers = list(recorded_answers())
        self.assertGreater(len(answers), 10)
        for query, text in answers:
            with self.subTest(query=query):
                self.assertEqual(kest_wmic.format_objects(objects_for(query, text), query=query),
                                 text)


class FastDecodingTest(unittest.TestCase):
    """The program reads Next's answers and their instances itself, without
    the library's generic structures: for every object above it gives what
    the library gives (same class, properties, types, values and key
    qualifiers), and so the same output."""

    def setUp(self):
        import wmio_objects
        global instance
        self.saved = instance
        self.decoded = 0

        def fast(class_name, props, **kwargs):
            self.decoded += 1
            return kest_wmic.decode_instance(wmio_objects.objref(class_name, props, **kwargs))

        instance = fast

    def tearDown(self):
        global instance
        instance = self.saved

    def test_same_output_for_every_case(self):
        # The cases above, run again with the objects decoded here.
        FormatObjectsTest.test_output(self)
        RecordedAnswersTest.test_same_text_as_the_classic_client(self)
        self.assertGreater(self.decoded, 30)

    def test_same_properties_as_the_library(self):
        import wmio_objects
        props = [prop for prop, _ in ROUND_TRIP]
        blob = wmio_objects.objref("Win32_Fixture", props, superclasses=("CIM_Fixture",))
        fast = kest_wmic.decode_instance(blob)
        slow = self.saved("Win32_Fixture", props, superclasses=("CIM_Fixture",))
        self.assertEqual(fast.getClassName(), slow.getClassName())
        want = {n: (p["type"], p["value"], "key" in p["qualifiers"])
                for n, p in slow.getProperties().items()}
        got = {n: (p["type"], p["value"], "key" in p["qualifiers"])
               for n, p in fast.getProperties().items()}
        self.assertEqual(got, want)

    def test_next_answer_as_the_library_reads_it(self):
        import wmio_objects
        from impacket.dcerpc.v5.dcom import wmi
        from impacket.dcerpc.v5.dcomrt import PMInterfacePointer
        from impacket.dcerpc.v5.dtypes import NULL
        # Sizes that need padding to four bytes and none; an empty batch.
        for blobs in ([wmio_objects.objref("A", [ROUND_TRIP[0][0]]) + b"x",
                       wmio_objects.objref("B", [ROUND_TRIP[1][0]])], []):
            resp = wmi.IEnumWbemClassObject_NextResponse()
            for blob in blobs:
                pointer = PMInterfacePointer()
                pointer["ulCntData"] = len(blob)
                pointer["abData"] = list(blob)
                resp["apObjects"].append(pointer)
            resp["puReturned"] = len(blobs)
            resp["ErrorCode"] = 1
            resp["ORPCthat"]["flags"] = 0
            resp["ORPCthat"]["extensions"] = NULL
            answer = resp.getData()
            library = wmi.IEnumWbemClassObject_NextResponse(answer)
            self.assertEqual(kest_wmic.parse_next_answer(answer),
                             ([b"".join(i["abData"]) for i in library["apObjects"]],
                              library["puReturned"], library["ErrorCode"]))

    def test_what_it_cannot_read_is_left_to_the_library(self):
        import wmio_objects
        blob = wmio_objects.objref("Win32_Fixture", [ROUND_TRIP[0][0]])
        for broken in (blob[:40], b"XXXX" + blob[4:], blob[:-20]):
            with self.assertRaises((kest_wmic._Unsupported, IndexError, KeyError, ValueError,
                                    kest_wmic.struct.error)):
                kest_wmic.decode_instance(broken)
        with self.assertRaises(kest_wmic._Unsupported):
            kest_wmic.parse_next_answer(b"\0" * 8 + b"\1\0\0\0")


# Values as the client reads them from the fixture's objects
# (getProperties()[name]['value']): booleans come back as the text
# "True"/"False", nulls as None.
ROUND_TRIP = [
    (Prop("DeviceID", CIM_STRING, "C:", key=True), "C:"),
    (Prop("Size", CIM_UINT64, 16000000000, inherited=True), 16000000000),
    (Prop("DriveType", CIM_UINT32, 3), 3),
    (Prop("Bias", CIM_SINT32, -480), -480),
    (Prop("Compressed", CIM_BOOLEAN, False), "False"),
    (Prop("IPEnabled", CIM_BOOLEAN, True), "True"),
    (Prop("VolumeName", CIM_STRING, None), None),
    (Prop("MTU", CIM_UINT32, None), None),
    (Prop("Label", CIM_STRING, "Łódź"), "Łódź"),
    (Prop("IPAddress", CIM_ARRAY_STRING, ["192.168.1.10", "fe80::1"]),
     ["192.168.1.10", "fe80::1"]),
    (Prop("IPXFrameType", CIM_ARRAY_UINT32, [0, 1]), [0, 1]),
    (Prop("Extents", CIM_ARRAY_UINT64, [1, 1 << 40]), [1, 1 << 40]),
    (Prop("DefaultIPGateway", CIM_ARRAY_STRING, []), []),
    (Prop("DNSServerSearchOrder", CIM_ARRAY_STRING, None), None),
    (Prop("Antecedent", CIM_REFERENCE, PARTITION_REF), PARTITION_REF),
    (Prop("InstallDate", CIM_DATETIME, LEASE), LEASE),
]


class WmioObjectsTest(unittest.TestCase):
    """The fixture's objects decode to what was put in."""

    def test_values_and_key_qualifier(self):
        obj = instance("Win32_Fixture", [prop for prop, _ in ROUND_TRIP],
                       superclasses=("CIM_Fixture",))
        self.assertEqual(obj.getClassName(), "Win32_Fixture")
        properties = obj.getProperties()
        self.assertEqual(list(properties), [prop.name for prop, _ in ROUND_TRIP])
        for prop, expected in ROUND_TRIP:
            with self.subTest(prop.name):
                self.assertEqual(properties[prop.name]["value"], expected)
                self.assertEqual("key" in properties[prop.name]["qualifiers"], prop.key)

    def test_class_names(self):
        for make, name in ((lambda: logical_disk("C:"), "Win32_LogicalDisk"),
                           (disk_partition, "Win32_DiskPartition")):
            with self.subTest(name):
                self.assertEqual(make().getClassName(), name)


if __name__ == "__main__":
    unittest.main()
