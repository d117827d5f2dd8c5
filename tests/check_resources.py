#!/usr/bin/env python3
"""A program's resources are exactly what it is built with, all in language
1033, and nothing else: the product's manifest (RT_MANIFEST 1), one icon
group (RT_GROUP_ICON 2) of seven 32-bit PNG images, 16 to 256 px, and its
version (RT_VERSION 1); the release tool's version alone. The manifest is
well-formed XML that asks for common controls 6, per-monitor DPI awareness
(version 2, with the older forms for systems that lack it) and declares
Windows 10 and 11. The version resource names the publisher and the product,
describes the file, gives its own file name and the version the build used,
in US English and UTF-16 only.

Usage: check_resources.py PROGRAM.exe --version A.B.C --company NAME
                          --description TEXT [--manifest SOURCE.manifest]
(the product is checked with --manifest, the tool without)
"""
import argparse
import os
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ENGLISH_US = 1033
SIZES = [16, 24, 32, 48, 64, 128, 256]


def fail(message):
    sys.exit(f"check_resources: {message}")


def resources(image):
    """{type: {id: {lang: bytes}}} from the PE's resource directory."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        fail("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    if struct.unpack_from("<H", image, optional)[0] != 0x20B:
        fail("not PE32+")
    rsrc_rva, _ = struct.unpack_from("<II", image, optional + 112 + 2 * 8)
    if rsrc_rva == 0:
        fail("no resources at all")
    table = optional + optional_size
    spans = [struct.unpack_from("<8xIIII", image, table + 40 * i) for i in range(sections)]

    def offset(rva):
        for _, address, raw_size, raw_pointer in spans:
            if address <= rva < address + raw_size:
                return raw_pointer + rva - address
        fail(f"RVA {rva:#x} lies in no section")

    base = offset(rsrc_rva)

    def directory(at, depth):
        named, numbered = struct.unpack_from("<12xHH", image, base + at)
        if named:
            fail("a resource carries a name instead of a number")
        result = {}
        for i in range(numbered):
            ident, target = struct.unpack_from("<II", image, base + at + 16 + 8 * i)
            if depth < 2:
                result[ident] = directory(target & 0x7FFFFFFF, depth + 1)
            else:
                rva, size = struct.unpack_from("<II", image, base + target)
                result[ident] = image[offset(rva):offset(rva) + size]
        return result

    return directory(0, 0)


ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def check_manifest(text):
    """The embedded manifest parses, and says what the process needs of Windows."""
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        fail(f"the manifest is not well-formed XML: {e}")
    if root.tag != f"{{{ASM_V1}}}assembly":
        fail(f"the manifest's root is {root.tag}, want an assembly")

    def texts(path):
        return [(e.text or "").strip() for e in root.findall(path)]

    def attributes(path, name):
        return [e.get(name) for e in root.findall(path)]

    common = root.findall(f"{{{ASM_V1}}}dependency/{{{ASM_V1}}}dependentAssembly/{{{ASM_V1}}}assemblyIdentity")
    if [(e.get("name"), e.get("version")) for e in common] != [("Microsoft.Windows.Common-Controls", "6.0.0.0")]:
        fail("the manifest does not ask for common controls 6")
    if attributes(f".//{{{ASM_V3}}}requestedExecutionLevel", "level") != ["asInvoker"]:
        fail("the manifest does not run the program as its invoker")
    settings = f"{{{ASM_V3}}}application/{{{ASM_V3}}}windowsSettings"
    if texts(f"{settings}/{{{SETTINGS_2016}}}dpiAwareness") != ["PerMonitorV2, PerMonitor"]:
        fail("dpiAwareness (2016 namespace) is not \"PerMonitorV2, PerMonitor\"")
    if texts(f"{settings}/{{{SETTINGS_2005}}}dpiAware") != ["true/pm"]:
        fail("dpiAware (2005 namespace) is not \"true/pm\"")
    supported = attributes(f"{{{COMPATIBILITY}}}compatibility/{{{COMPATIBILITY}}}application/"
                           f"{{{COMPATIBILITY}}}supportedOS", "Id")
    if WINDOWS_10 not in supported:
        fail(f"supportedOS names {supported}, not Windows 10 and 11 {WINDOWS_10}")


def version_blocks(data, at=0):
    """The VS_VERSIONINFO tree at `at`: (key, value bytes, value type, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    if length < 6 or end > len(data):
        fail(f"version block at {at} runs past the resource")
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            fail(f"version block at {at}: its key has no end")
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    # A text's length counts UTF-16 units, a binary value's bytes.
    value = data[value_at:min(end, value_at + value_length * (2 if kind == 1 else 1))]
    children = []
    child = (value_at + len(value) + 3) & ~3
    while child < end:
        block = version_blocks(data, child)
        children.append(block[:4])
        child = (block[4] + 3) & ~3
    return key, value, kind, children, end


def check_version(data, exe, version, company, description):
    """RT_VERSION 1: VS_VERSIONINFO, its VS_FIXEDFILEINFO and its strings."""
    key, fixed, _, children, end = version_blocks(data)
    if key != "VS_VERSION_INFO" or len(fixed) != 52 or end != len(data):
        fail(f"the version resource is no VS_VERSIONINFO (key {key!r}, value of {len(fixed)} bytes)")
    (signature, struct_version, file_ms, file_ls, product_ms, product_ls, flags_mask, flags, file_os, file_type,
     _, _, _) = struct.unpack("<13I", fixed)
    if signature != 0xFEEF04BD or struct_version != 0x10000:
        fail(f"VS_FIXEDFILEINFO signature {signature:#x}, version {struct_version:#x}")
    major, minor, patch = (int(part) for part in version.split("."))
    binary = (major << 16 | minor, patch << 16)
    if (file_ms, file_ls) != binary or (product_ms, product_ls) != binary:
        fail(f"binary versions {file_ms:#x},{file_ls:#x} and {product_ms:#x},{product_ls:#x}, want {version}.0")
    # No debug, pre-release or patched flag; a Windows NT program.
    if (flags & flags_mask, file_os, file_type) != (0, 0x40004, 1):
        fail(f"file flags {flags:#x}, OS {file_os:#x}, type {file_type}: want 0, VOS_NT_WINDOWS32, VFT_APP")

    blocks = {key: rest for key, *rest in children}
    if sorted(blocks) != ["StringFileInfo", "VarFileInfo"]:
        fail(f"version blocks {sorted(blocks)}, want StringFileInfo and VarFileInfo")
    tables = blocks["StringFileInfo"][2]
    if [table[0] for table in tables] != ["040904B0"]:
        fail(f"string tables {[table[0] for table in tables]}, want 040904B0 (US English, UTF-16) alone")
    strings = {}
    for name, value, kind, _ in tables[0][3]:
        if kind != 1 or name in strings:
            fail(f"version string {name!r} is not text, or comes twice")
        strings[name] = value.decode("utf-16-le").rstrip("\0")
    name = os.path.basename(exe)
    want = {
        "CompanyName": company,
        "FileDescription": description,
        "FileVersion": f"{version}.0",
        "InternalName": os.path.splitext(name)[0],
        "LegalCopyright": f"\u00a9 2027 {company}",
        "OriginalFilename": name,
        "ProductName": "Tarvik Edit",
        "ProductVersion": version,
    }
    if strings != want:
        fail(f"version strings {strings}, want {want}")
    translations = [(name, value) for name, value, _, _ in blocks["VarFileInfo"][2]]
    if translations != [("Translation", struct.pack("<HH", 0x0409, 1200))]:
        fail(f"VarFileInfo holds {translations}, want Translation 0x0409, 1200")
    return strings


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--version", required=True)
    parser.add_argument("--company", required=True)
    parser.add_argument("--description", required=True)
    parser.add_argument("--manifest")
    args = parser.parse_args()
    exe, manifest = args.exe, args.manifest
    res = resources(open(exe, "rb").read())
    want = [RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST] if manifest else [RT_VERSION]
    if sorted(res) != want:
        fail(f"resource types {sorted(res)}, want {want}")
    for kind, entries in res.items():
        for ident, langs in entries.items():
            if list(langs) != [ENGLISH_US]:
                fail(f"resource {kind}/{ident} has languages {list(langs)}, want [{ENGLISH_US}]")

    if list(res[RT_VERSION]) != [1]:
        fail(f"version resources {list(res[RT_VERSION])}, want [1]")
    strings = check_version(res[RT_VERSION][1][ENGLISH_US], exe, args.version, args.company, args.description)
    print(f"check_resources: {exe}: version 1: {strings}")
    if not manifest:
        return

    if list(res[RT_MANIFEST]) != [1] or res[RT_MANIFEST][1][ENGLISH_US] != open(manifest, "rb").read():
        fail("RT_MANIFEST 1 is missing or differs from the source manifest")
    check_manifest(res[RT_MANIFEST][1][ENGLISH_US])

    if list(res[RT_GROUP_ICON]) != [2]:
        fail(f"icon groups {list(res[RT_GROUP_ICON])}, want [2]")
    group = res[RT_GROUP_ICON][2][ENGLISH_US]
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    if (reserved, kind, count) != (0, 1, len(SIZES)) or len(group) != 6 + 14 * count:
        fail(f"icon group header {(reserved, kind, count)}, want seven icons")
    used = []
    for i, size in enumerate(SIZES):
        width, height, _, _, planes, bits, length, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        if (width or 256, height or 256, planes, bits) != (size, size, 1, 32):
            fail(f"icon entry {i}: {width}x{height}, {bits} bits, want {size}x{size}, 32 bits")
        png = res[RT_ICON].get(ident, {}).get(ENGLISH_US, b"")
        if len(png) != length or png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
            fail(f"icon {ident} ({size} px) is not a PNG image of the length the group states")
        png_width, png_height, depth, colour = struct.unpack_from(">IIBB", png, 16)
        if (png_width, png_height, depth, colour) != (size, size, 8, 6):
            fail(f"icon {ident}: PNG {png_width}x{png_height}, depth {depth}, colour type {colour}; want RGBA")
        used.append(ident)
    if sorted(res[RT_ICON]) != sorted(used):
        fail(f"icons {sorted(res[RT_ICON])} besides the group's {sorted(used)}")
    print(f"check_resources: {exe}: manifest 1, icon group 2 of {count} PNG images")


main()
