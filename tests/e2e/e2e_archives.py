"""The plug-in archives the end-to-end tests publish."""

import os
import zipfile


def archives(folder, version, big=0):
    """A core archive of `version` (its CEP manifest carries that version),
    with `big` bytes of media when asked, and an ffmpeg archive, written into
    `folder`; returns both paths."""
    core = folder / f"core-{version}.zip"
    with zipfile.ZipFile(core, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("CSXS/manifest.xml", f'<ExtensionManifest ExtensionBundleVersion="{version}"/>')
        z.writestr("index.html", f"<title>Tarvik Edit {version}</title>")
        z.writestr("js/main.js", "main()")
        if big:
            z.writestr("media/big.bin", os.urandom(big), zipfile.ZIP_STORED)
    ffmpeg = folder / "ffmpeg.zip"
    with zipfile.ZipFile(ffmpeg, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("bin/ffmpeg.exe", b"MZ ffmpeg\n" * 1000)
        z.writestr("bin/FFMPEG_LICENSE.txt", "licence\n")
    return core, ffmpeg
