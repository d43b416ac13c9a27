"""A desktop's view of the integrations, set up in a scratch folder as the package installs
them: the MIME type in a MIME database of its own, and the gdk-pixbuf loader registered
beside the system's loaders."""
import pathlib
import shutil
import subprocess


def install_mime_type(work, integrations):
    """WORK/share with image/x-interleaf in its MIME database; put it first in XDG_DATA_DIRS."""
    share = pathlib.Path(work) / "share"
    (share / "mime" / "packages").mkdir(parents=True)
    shutil.copy(pathlib.Path(integrations) / "interleaf.xml",
                share / "mime" / "packages" / "ileaf2pnm.xml")
    subprocess.run(["update-mime-database", str(share / "mime")], check=True,
                   capture_output=True)
    return share


def install_loader(work, loader, query, system_loaders):
    """WORK/loaders.cache listing the loader and the system's, as the package's trigger writes
    it; give it to programs as GDK_PIXBUF_MODULE_FILE."""
    cache = pathlib.Path(work) / "loaders.cache"
    # An installed copy of ours (a package) would stand beside the one under test.
    system = [str(p) for p in sorted(pathlib.Path(system_loaders).glob("*.so"))
              if p.name != pathlib.Path(loader).name]
    cache.write_text(subprocess.run(
        [query, loader, *system],
        capture_output=True, text=True, check=True).stdout)
    return cache
