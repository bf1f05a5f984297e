"""WMI objects as kest-wmic receives them, built from a compact description.

IEnumWbemClassObject::Next hands the client each object as an OBJREF_CUSTOM
whose data is a WMI object encoding (an ENCODING_UNIT): an instance block with
a decoration (server, namespace), the full class part (header, derivation
list, qualifiers, property lookup table, class defaults, class heap) and the
instance's NdTable, value table, qualifier set and heap. impacket turns that
into a wmi.IWbemClassObject. This module builds the same encoding with
impacket's own structure classes and serialisers, then makes the object the
way the client does:

    instance("Win32_LogicalDisk", [
        Prop("DeviceID", CIM_STRING, "C:", key=True),
        Prop("Size", CIM_UINT64, 16000000000),
        Prop("VolumeName", CIM_STRING, None),
        Prop("Flags", CIM_ARRAY_STRING, ["a", "b"]),
    ], superclasses=("CIM_LogicalDisk",))

Properties are declared in the order given. A value of None is a null (the
NdTable's null flag set, a zero in the value table). Booleans are written as
the server writes them (0xFFFF true, 0 false), strings in ISO-8859-1 when
they fit and UTF-16 otherwise, arrays of strings, datetimes and references
as a count, one heap reference per element and the strings after them.
Every property carries a CIMTYPE qualifier, a key property also the key
qualifier (both by dictionary reference). inherited=True marks a property
as coming from a superclass, as the server does for those.

Type codes are the [MS-WMIO] CimType values; the array ones are built here
from the array flag because some of impacket's CIM_ARRAY_* constants are
wrong (its CIM_ARRAY_UINT32 is 8201, CIM_ARRAY_SINT64 8202 and
CIM_ARRAY_UINT64 8203 where the encoding uses 8211, 8212 and 8213).
"""
from struct import pack

from impacket.dcerpc.v5 import dcomrt
from impacket.dcerpc.v5.dcom import wmi

_T = wmi.CIM_TYPE_ENUM
CIM_SINT8 = _T.CIM_TYPE_SINT8.value
CIM_UINT8 = _T.CIM_TYPE_UINT8.value
CIM_SINT16 = _T.CIM_TYPE_SINT16.value
CIM_UINT16 = _T.CIM_TYPE_UINT16.value
CIM_SINT32 = _T.CIM_TYPE_SINT32.value
CIM_UINT32 = _T.CIM_TYPE_UINT32.value
CIM_SINT64 = _T.CIM_TYPE_SINT64.value
CIM_UINT64 = _T.CIM_TYPE_UINT64.value
CIM_REAL32 = _T.CIM_TYPE_REAL32.value
CIM_REAL64 = _T.CIM_TYPE_REAL64.value
CIM_BOOLEAN = _T.CIM_TYPE_BOOLEAN.value
CIM_STRING = _T.CIM_TYPE_STRING.value
CIM_DATETIME = _T.CIM_TYPE_DATETIME.value
CIM_REFERENCE = _T.CIM_TYPE_REFERENCE.value
CIM_CHAR16 = _T.CIM_TYPE_CHAR16.value

ARRAY = wmi.CIM_ARRAY_FLAG
CIM_ARRAY_SINT32 = ARRAY | CIM_SINT32
CIM_ARRAY_UINT16 = ARRAY | CIM_UINT16
CIM_ARRAY_UINT32 = ARRAY | CIM_UINT32
CIM_ARRAY_UINT64 = ARRAY | CIM_UINT64
CIM_ARRAY_REAL64 = ARRAY | CIM_REAL64
CIM_ARRAY_BOOLEAN = ARRAY | CIM_BOOLEAN
CIM_ARRAY_STRING = ARRAY | CIM_STRING
CIM_ARRAY_DATETIME = ARRAY | CIM_DATETIME
CIM_ARRAY_REFERENCE = ARRAY | CIM_REFERENCE

# Strings kept in the heap; everything else sits in the value table itself.
_HEAP_STRINGS = (CIM_STRING, CIM_DATETIME, CIM_REFERENCE)

# Dictionary references ([MS-WMIO] 2.2.80) for the two qualifiers used.
_QUALIFIER_KEY = 0x80000000 | 1
_QUALIFIER_CIMTYPE = 0x80000000 | 10
_FLAVOR_PROPAGATED = (wmi.WBEM_FLAVOR_FLAG_PROPAGATE_O_INSTANCE
                      | wmi.WBEM_FLAVOR_FLAG_PROPAGATE_O_DERIVED_CLASS)
_BOOLEAN_TRUE = 0xFFFF

# Object flags ([MS-WMIO] 2.2.6): an instance, with a decoration.
_OBJECT_INSTANCE = 0x02
_OBJECT_DECORATED = 0x04


class Prop:
    """One property: name, CimType (without the inherited bit), value."""

    def __init__(self, name, cim_type, value, key=False, inherited=False):
        self.name = name
        self.cim_type = cim_type
        self.value = value
        self.key = key
        self.inherited = inherited

    @property
    def encoded_type(self):
        return self.cim_type | (wmi.Inherited if self.inherited else 0)

    @property
    def base_type(self):
        return self.cim_type & ~ARRAY

    @property
    def is_array(self):
        return bool(self.cim_type & ARRAY)

    def value_format(self):
        """struct format of the value table entry, as impacket reads it."""
        if self.is_array:
            return wmi.HEAPREF[:-2]
        return wmi.CIM_TYPES_REF[self.base_type][:-2]

    def cimtype_name(self):
        name = wmi.CIM_TYPE_TO_NAME[self.base_type]
        return {"bool": "boolean", "reference": "ref"}.get(name, name)


def encoded_string(text):
    """Encoded-String: ISO-8859-1 (flag 0) when the text fits, else UTF-16."""
    out = wmi.ENCODED_STRING()
    try:
        text.encode("latin-1")
    except UnicodeEncodeError:
        out["Encoded_String_Flag"] = 0x1
        out.structure = out.tunicode
        out["Character"] = text.encode("utf-16le")
    else:
        out["Character"] = text
    return out.getData()


def _heap(items):
    heap = wmi.HEAP()
    heap["HeapLength"] = len(items) | 0x80000000
    heap["HeapItem"] = items
    return heap


def _qualifier(name_ref, cim_type, value):
    qualifier = wmi.QUALIFIER()
    qualifier.structure = (("QualifierValue", wmi.CIM_TYPES_REF[cim_type]),)
    qualifier["QualifierName"] = name_ref
    qualifier["QualifierFlavor"] = _FLAVOR_PROPAGATED
    qualifier["QualifierType"] = cim_type
    qualifier["QualifierValue"] = value
    return qualifier.getData()


def _qualifier_set(qualifiers=b""):
    qualifier_set = wmi.QUALIFIER_SET()
    qualifier_set["EncodingLength"] = 4 + len(qualifiers)
    qualifier_set["Qualifier"] = qualifiers
    return qualifier_set


def _nd_table(flags):
    """NdTable ([MS-WMIO] 2.2.26): two bits a property, 0x1 = null."""
    nd_table = 0
    for i, flag in enumerate(flags):
        nd_table |= flag << (2 * i)
    packed = b""
    for _ in range((len(flags) - 1) // 4 + 1):
        packed += pack("B", nd_table & 0xFF)
        nd_table >>= 8
    return packed


def _derivation_list(superclasses):
    names = b""
    for name in superclasses:
        encoded = encoded_string(name)
        names += encoded + pack(wmi.ENCODING_LENGTH[:-2], len(encoded))
    derivation = wmi.DERIVATION_LIST()
    derivation["EncodingLength"] = 4 + len(names)
    derivation["ClassNameEncoding"] = names
    return derivation


def _class_part(class_name, props, superclasses):
    heap = encoded_string(class_name)
    lookups = []
    value_offset = 0
    for order, prop in enumerate(props):
        cimtype_ref = len(heap)
        heap += encoded_string(prop.cimtype_name())
        qualifiers = b""
        if prop.key:
            qualifiers += _qualifier(_QUALIFIER_KEY, CIM_BOOLEAN, _BOOLEAN_TRUE)
        qualifiers += _qualifier(_QUALIFIER_CIMTYPE, CIM_STRING, cimtype_ref)

        name_ref = len(heap)
        heap += encoded_string(prop.name)
        info = wmi.PROPERTY_INFO()
        info["PropertyType"] = prop.encoded_type
        info["DeclarationOrder"] = order
        info["ValueTableOffset"] = value_offset
        info["ClassOfOrigin"] = 0
        info["PropertyQualifierSet"] = _qualifier_set(qualifiers)
        info_ref = len(heap)
        heap += info.getData()
        value_offset += len(pack(prop.value_format(), 0))

        lookup = wmi.PropertyLookup()
        lookup["PropertyNameRef"] = name_ref
        lookup["PropertyInfoRef"] = info_ref
        lookups.append((prop.name.lower(), lookup.getData()))

    table = wmi.PROPERTY_LOOKUP_TABLE()
    table["PropertyCount"] = len(props)
    table["PropertyLookup"] = b"".join(data for _, data in sorted(lookups))

    # Class defaults: every property null.
    defaults = _nd_table([0x1] * len(props))
    defaults += b"".join(pack(prop.value_format(), 0) for prop in props)

    header = wmi.CLASS_HEADER()
    header["ReservedOctet"] = 0
    header["ClassNameRef"] = 0
    header["NdTableValueTableLength"] = len(defaults)

    part = wmi.CLASS_PART()
    part["ClassHeader"] = header
    part["DerivationList"] = _derivation_list(superclasses)
    part["ClassQualifierSet"] = _qualifier_set()
    part["PropertyLookupTable"] = table
    part["NdTable_ValueTable"] = defaults
    part["ClassHeap"] = _heap(heap)
    part["Garbage"] = b""
    header["EncodingLength"] = len(part.getData())
    part["ClassHeader"] = header
    return part


def _instance_values(class_name, props):
    """NdTable + value table and the instance heap (class name first)."""
    heap = encoded_string(class_name)
    values = b""
    flags = []
    for prop in props:
        fmt = prop.value_format()
        flags.append(0x1 if prop.value is None else 0)
        if prop.value is None:
            values += pack(fmt, 0)
        elif prop.is_array:
            values += pack(fmt, len(heap))
            items = prop.value
            heap += pack(wmi.HEAPREF[:-2], len(items))
            if prop.base_type in _HEAP_STRINGS:
                strings = [encoded_string(item) for item in items]
                at = len(heap) + 4 * len(items)
                for data in strings:
                    heap += pack(wmi.HEAPREF[:-2], at)
                    at += len(data)
                heap += b"".join(strings)
            else:
                item_fmt = wmi.CIM_TYPES_REF[prop.base_type][:-2]
                if prop.base_type == CIM_BOOLEAN:
                    items = [_BOOLEAN_TRUE if item else 0 for item in items]
                heap += b"".join(pack(item_fmt, item) for item in items)
        elif prop.base_type in _HEAP_STRINGS:
            values += pack(fmt, len(heap))
            heap += encoded_string(prop.value)
        elif prop.base_type == CIM_BOOLEAN:
            values += pack(fmt, _BOOLEAN_TRUE if prop.value else 0)
        else:
            values += pack(fmt, prop.value)
    return _nd_table(flags) + values, heap


def encoding_unit(class_name, props, superclasses=(), server="WIN-TEST01",
                  namespace="ROOT\\CIMV2"):
    """The ENCODING_UNIT of one instance."""
    current = wmi.CURRENT_CLASS_NO_METHODS()
    current["ClassPart"] = _class_part(class_name, props, superclasses)

    nd_values, heap = _instance_values(class_name, props)
    qualifiers = wmi.INSTANCE_QUALIFIER_SET()
    qualifiers["QualifierSet"] = _qualifier_set()
    prop_qualifiers = wmi.INSTANCE_PROP_QUALIFIER_SET()
    prop_qualifiers["InstPropQualSetFlag"] = 1  # no property qualifiers
    qualifiers["InstancePropQualifierSet"] = prop_qualifiers

    instance_type = wmi.INSTANCE_TYPE()
    instance_type["CurrentClass"] = b""
    instance_type["InstanceFlags"] = 0
    instance_type["InstanceClassName"] = 0
    instance_type["NdTable_ValueTable"] = nd_values
    instance_type["InstanceQualifierSet"] = qualifiers
    instance_type["InstanceHeap"] = _heap(heap)
    instance_type["EncodingLength"] = len(instance_type.getData())
    instance_type["CurrentClass"] = current

    decoration = wmi.DECORATION()
    decoration["DecServerName"] = encoded_string(server)
    decoration["DecNamespaceName"] = encoded_string(namespace)

    block = wmi.OBJECT_BLOCK()
    block.structure += wmi.OBJECT_BLOCK.decoration + wmi.OBJECT_BLOCK.instanceType
    block["ObjectFlags"] = _OBJECT_INSTANCE | _OBJECT_DECORATED
    block["Decoration"] = decoration
    block["InstanceType"] = instance_type

    unit = wmi.ENCODING_UNIT()
    unit["ObjectBlock"] = block
    unit["ObjectEncodingLength"] = len(block.getData())
    return unit


def objref(class_name, props, **kwargs):
    """The OBJREF_CUSTOM bytes IEnumWbemClassObject::Next carries."""
    unit = encoding_unit(class_name, props, **kwargs)
    ref = dcomrt.OBJREF_CUSTOM()
    ref["iid"] = wmi.IID_IWbemClassObject
    ref["clsid"] = wmi.CLSID_WbemClassObject
    ref["cbExtension"] = 0
    ref["ObjectReferenceSize"] = len(unit.getData())
    ref["pObjectData"] = unit.getData()
    return ref.getData()


def instance(class_name, props, **kwargs):
    """A wmi.IWbemClassObject made from the encoding as the client makes it."""
    interface = dcomrt.INTERFACE(target="fixture", objRef=objref(class_name, props, **kwargs))
    return wmi.IWbemClassObject(interface)
