"""ochre volumes from Python, over libochre.

    import ochre
    with ochre.open("disk.img", "w") as vol:
        vol.mkdir("docs")
        vol.write("docs/a.txt", b"hello")
        print(vol.listdir("docs"), vol.read("docs/a.txt"))
    status = ochre.check("disk.img")   # a dry run: 0 clean, 1 repairable, 2 not, 3 stopped

Paths are slash-separated from the volume's root. Errors are OSError (FileNotFoundError,
FileExistsError, ...) carrying the errno and the library's message. A volume opened for
writing is checked first, and a damaged one refused with errno EUCLEAN. One Volume is used by
one thread at a time.

The library is loaded by its soname, libochre.so.0, as installed; the environment variable
OCHRE_LIBRARY, a path, loads another instead (the build tree's, for the tests).
"""

import collections
import ctypes
import errno as _errno
import os as _os

__all__ = ["open", "format", "check", "Volume", "Stat", "StatFs"]

ROOT = 1
_RDONLY, _RDWR, _FORCE = 0x0, 0x1, 0x2
_CHECK_DRYRUN = 0x1
_FILE, _DIR = 1, 2

_u32 = ctypes.c_uint32
_u64 = ctypes.c_uint64
_vol_p = ctypes.c_void_p


class _Stat(ctypes.Structure):
    _fields_ = [("ino", _u32), ("type", _u32), ("links", _u32), ("blocks", _u32),
                ("size", _u64), ("reserved", _u32 * 10)]


class _StatFs(ctypes.Structure):
    _fields_ = [("nblocks", _u32), ("used", _u32), ("free", _u32), ("block_size", _u32),
                ("name_max", _u32), ("reserved1", _u32), ("label", ctypes.c_char * 32),
                ("reserved", _u32 * 8)]


_READDIR_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, _u32)


def _load():
    lib = ctypes.CDLL(_os.environ.get("OCHRE_LIBRARY") or "libochre.so.0")
    p, i, s, u = ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t, _u32
    signatures = {
        "ochre_errmsg": ([_vol_p], p),
        "ochre_format": ([p, u, p, ctypes.POINTER(_vol_p)], i),
        "ochre_open": ([p, i, ctypes.POINTER(_vol_p)], i),
        "ochre_close": ([_vol_p], i),
        "ochre_lookup": ([_vol_p, p, ctypes.POINTER(u)], i),
        "ochre_stat": ([_vol_p, u, ctypes.POINTER(_Stat)], i),
        "ochre_statfs": ([_vol_p, ctypes.POINTER(_StatFs)], i),
        "ochre_readdir": ([_vol_p, u, _READDIR_FN, ctypes.c_void_p], i),
        "ochre_read": ([_vol_p, u, _u64, ctypes.c_void_p, s, ctypes.POINTER(s)], i),
        "ochre_create": ([_vol_p, u, p, ctypes.POINTER(u)], i),
        "ochre_mkdir": ([_vol_p, u, p, ctypes.POINTER(u)], i),
        "ochre_write": ([_vol_p, u, _u64, ctypes.c_char_p, s], i),
        "ochre_truncate": ([_vol_p, u, _u64], i),
        "ochre_unlink": ([_vol_p, u, p], i),
        "ochre_rmdir": ([_vol_p, u, p], i),
        "ochre_rename": ([_vol_p, u, p, u, p], i),
        "ochre_link": ([_vol_p, u, u, p], i),
        "ochre_setlabel": ([_vol_p, p], i),
        "ochre_check": ([p, i, ctypes.POINTER(i)], i),
    }
    for name, (args, res) in signatures.items():
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = args, res
    return lib


_lib = _load()


def _raise(err, handle=None):
    raise OSError(err, _os.fsdecode(_lib.ochre_errmsg(handle)) or _os.strerror(err))


def _call(handle, fn, *args):
    err = fn(handle, *args)
    if err != 0:
        _raise(err, handle)


def _split(path):
    """(parent, name) of a path on the volume; the name is bytes."""
    path = _os.fsencode(path).rstrip(b"/")
    parent, _, name = path.rpartition(b"/")
    return parent, name


Stat = collections.namedtuple("Stat", "ino type links size blocks")
Stat.__doc__ = "An inode: type is 'file' or 'dir', size in bytes, blocks it holds."
StatFs = collections.namedtuple("StatFs", "nblocks used free label")


class Volume:
    """An open volume; a context manager that closes it."""

    def __init__(self, handle, writable):
        self._h = handle
        self.writable = writable

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Flushes every write to stable storage; a second close does nothing."""
        if self._h is not None:
            handle, self._h = self._h, None
            err = _lib.ochre_close(handle)
            if err != 0:
                _raise(err)

    def _handle(self):
        if self._h is None:
            raise ValueError("the volume is closed")
        return self._h

    def lookup(self, path):
        """The inode number of path."""
        ino = _u32()
        _call(self._handle(), _lib.ochre_lookup, _os.fsencode(path), ctypes.byref(ino))
        return ino.value

    def stat(self, path):
        st = _Stat()
        _call(self._handle(), _lib.ochre_stat, self.lookup(path), ctypes.byref(st))
        kind = "dir" if st.type == _DIR else "file"
        return Stat(st.ino, kind, st.links, st.size, st.blocks)

    def statfs(self):
        st = _StatFs()
        _call(self._handle(), _lib.ochre_statfs, ctypes.byref(st))
        return StatFs(st.nblocks, st.used, st.free, _os.fsdecode(st.label))

    def listdir(self, path=""):
        """The names in directory path, in directory order, without "." and ".."."""
        names = []

        def add(_ctx, name, _ino):
            if name not in (b".", b".."):
                names.append(_os.fsdecode(name))
            return 0

        _call(self._handle(), _lib.ochre_readdir, self.lookup(path), _READDIR_FN(add), None)
        return names

    def read(self, path):
        """The whole contents of file path."""
        ino = self.lookup(path)
        chunks = []
        off = 0
        buf = ctypes.create_string_buffer(64 * 1024)
        got = ctypes.c_size_t()
        while True:
            _call(self._handle(), _lib.ochre_read, ino, off, buf, len(buf), ctypes.byref(got))
            chunks.append(buf.raw[:got.value])
            off += got.value
            if got.value < len(buf):
                return b"".join(chunks)

    def write(self, path, data):
        """Makes file path hold data, creating it when missing."""
        data = bytes(data)
        h = self._handle()
        parent, name = _split(path)
        dir_ = self.lookup(parent)
        ino = _u32()
        err = _lib.ochre_lookup(h, b"/".join([parent, name]), ctypes.byref(ino))
        if err not in (0, _errno.ENOENT):
            _raise(err, h)
        made = err == _errno.ENOENT
        if made:
            _call(h, _lib.ochre_create, dir_, name, ctypes.byref(ino))
        # The library writes all or nothing, so a failed write leaves the old contents whole;
        # only then is the rest cut off. A file made here goes again.
        err = _lib.ochre_write(h, ino.value, 0, data, len(data))
        if err == 0:
            err = _lib.ochre_truncate(h, ino.value, len(data))
        if err != 0:
            msg = _lib.ochre_errmsg(h)
            if made:
                _lib.ochre_unlink(h, dir_, name)
            raise OSError(err, _os.fsdecode(msg))

    def mkdir(self, path):
        parent, name = _split(path)
        _call(self._handle(), _lib.ochre_mkdir, self.lookup(parent), name, None)

    def remove(self, path):
        """Removes a file's name (IsADirectoryError for a directory: see rmdir)."""
        parent, name = _split(path)
        _call(self._handle(), _lib.ochre_unlink, self.lookup(parent), name)

    def rmdir(self, path):
        parent, name = _split(path)
        _call(self._handle(), _lib.ochre_rmdir, self.lookup(parent), name)

    def rename(self, src, dst):
        """Moves src to dst, replacing a file there (or an empty directory by a directory)."""
        fromparent, fromname = _split(src)
        toparent, toname = _split(dst)
        _call(self._handle(), _lib.ochre_rename, self.lookup(fromparent), fromname,
              self.lookup(toparent), toname)

    def link(self, src, dst):
        """A second name dst for file src."""
        toparent, toname = _split(dst)
        _call(self._handle(), _lib.ochre_link, self.lookup(src), self.lookup(toparent), toname)

    def setlabel(self, label):
        _call(self._handle(), _lib.ochre_setlabel, _os.fsencode(label))


def open(path, mode="r", force=False):
    """Opens the volume at path: mode "r" to read, "w" to read and change it. Opening for
    writing checks the volume first and refuses a damaged one (errno EUCLEAN); force skips
    that check, at the risk of losing files."""
    if mode not in ("r", "w"):
        raise ValueError("mode must be 'r' or 'w', not %r" % (mode,))
    if force and mode != "w":
        raise ValueError("force needs mode 'w'")
    flags = (_RDWR | (_FORCE if force else 0)) if mode == "w" else _RDONLY
    handle = _vol_p()
    err = _lib.ochre_open(_os.fsencode(path), flags, ctypes.byref(handle))
    if err != 0:
        _raise(err)
    return Volume(handle, mode == "w")


def format(path, nblocks, label=""):
    """Makes an empty volume of nblocks 512-byte blocks at path (a new image file, or an
    existing one that holds no data; 0 takes all of it) and returns it open for writing.
    FileExistsError for a file that holds data: it is never formatted over."""
    handle = _vol_p()
    err = _lib.ochre_format(_os.fsencode(path), nblocks, _os.fsencode(label),
                            ctypes.byref(handle))
    if err != 0:
        _raise(err)
    return Volume(handle, True)


def check(path, dry_run=True):
    """Checks the volume at path, as fsck.ochre does, and returns the checker's status: 0
    clean, 1 problems repaired (with dry_run, which writes nothing: repairable), 2 problems
    left, 3 stopped (not an ochre volume, ...). OSError when the image cannot be opened."""
    status = ctypes.c_int()
    err = _lib.ochre_check(_os.fsencode(path), _CHECK_DRYRUN if dry_run else 0,
                           ctypes.byref(status))
    if err != 0:
        _raise(err)
    return status.value
