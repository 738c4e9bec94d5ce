#!/usr/bin/env python3
"""A client of the assistant protocol written from its byte layouts alone:
every request is packed by hand, ports travel as socket ends and memory as
memfds (SCM_RIGHTS), and the answers of the test server are checked byte by
byte, including a device preference blob encoded and decoded here.
Usage: ix_client.py PATH-OF-ix_test_server"""
import array
import fcntl
import mmap
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

COMPLEX = 0x80000000
COPY_SEND, MAKE_SEND, PORT_SEND, PORT_RECEIVE = 19, 20, 17, 16
NDR = bytes([0, 0, 0, 0, 1, 0, 0, 0])
SEALS = fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE


def header(msg_id, size, complex_=False, reply=True):
    return struct.pack('<IIIIIi', (COMPLEX if complex_ else 0) | COPY_SEND, size, 0, 1 if reply else 0, 0, msg_id)


def port_desc(present=True, disposition=MAKE_SEND):
    return struct.pack('<IIHBB', 1 if present else 0, 0, 0, disposition, 0)


def ool_desc(size):
    return struct.pack('<QBBBBI', 0, 1, 1, 0, 1, size)


def memfd(data, seal=True):
    fd = os.memfd_create('blob', os.MFD_ALLOW_SEALING | os.MFD_CLOEXEC)
    os.write(fd, data)
    if seal:
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, SEALS)
    return fd


def send(sock, data, fds=()):
    anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', fds))] if fds else []
    sock.sendmsg([data], anc)


def receive(sock):
    data, anc, flags, _ = sock.recvmsg(4096, socket.CMSG_SPACE(64 * 4))
    fds = []
    for level, kind, payload in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            a = array.array('i')
            a.frombytes(payload[:len(payload) - len(payload) % a.itemsize])
            fds.extend(a)
    return data, fds


def port(fd):
    s = socket.socket(fileno=fd)
    s.setblocking(True)  # the server's sockets travel non-blocking
    return s


def call(sock, data, fds=()):
    send(sock, data, fds)
    reply, rfds = receive(sock)
    bits, size, _, _, _, rid = struct.unpack_from('<IIIIIi', reply)
    assert size == len(reply), (size, len(reply))
    assert rid == struct.unpack_from('<i', data, 20)[0] + 100, rid
    return reply, rfds


def code_of(reply):
    assert len(reply) == 36 and not (struct.unpack_from('<I', reply)[0] & COMPLEX), len(reply)
    assert reply[24:32] == NDR
    return struct.unpack_from('<i', reply, 32)[0]


def read_memory(fd, size):
    """Checks a received region as the layer promises it (a sealed memfd) and reads it."""
    assert fcntl.fcntl(fd, fcntl.F_GET_SEALS) & SEALS == SEALS, 'memory not sealed'
    assert os.fstat(fd).st_size >= size
    with mmap.mmap(fd, size, prot=mmap.PROT_READ) if size else memoryview(b'') as m:
        data = bytes(m[:size])
    os.close(fd)
    return data


# ---- Device preference blob, written from its field list ------------------------------------------

def encode_config(c):
    b = struct.pack('<Ii7Bii2I', c['flags'], c['hshift'], *c['bytes'], c['vshift'], c['pllshift'],
                    c['grab_flags'], c['grab_flags_mask'])
    b += struct.pack('<iiiIii', *c['advanced'])
    for modes in (c['custom'], c['standard']):
        b += struct.pack('<i', len(modes))
        for m in modes:
            b += struct.pack('<I8HI', *m)
    assert len(b) == 55 + 8 + 24 * (len(c['custom']) + len(c['standard']))
    return b


def decode_config(b, off):
    flags, hshift, *rest = struct.unpack_from('<Ii7Bii2I', b, off)
    c = {'flags': flags, 'hshift': hshift, 'bytes': tuple(rest[:7]), 'vshift': rest[7], 'pllshift': rest[8],
         'grab_flags': rest[9], 'grab_flags_mask': rest[10]}
    off += 31
    c['advanced'] = struct.unpack_from('<iiiIii', b, off)
    off += 24
    for key in ('custom', 'standard'):
        (n,) = struct.unpack_from('<i', b, off)
        off += 4
        c[key] = [struct.unpack_from('<I8HI', b, off + 24 * i) for i in range(n)]
        off += 24 * n
    return c, off


def encode_device(default, entries):
    b = struct.pack('<I', 1) + encode_config(default) + struct.pack('<i', len(entries))
    for ident, conf in entries:
        b += ident.encode() + b'\0' + encode_config(conf)
    return b


def decode_device(b):
    assert struct.unpack_from('<I', b)[0] == 1
    default, off = decode_config(b, 4)
    (n,) = struct.unpack_from('<i', b, off)
    off += 4
    entries = []
    for _ in range(n):
        end = b.index(b'\0', off)
        ident = b[off:end].decode()
        conf, off = decode_config(b, end + 1)
        entries.append((ident, conf))
    return default, entries


def config(noise, modes):
    return {'flags': 0x25, 'hshift': -3, 'bytes': (1, 2, 3, 4, 5, 6, 7), 'vshift': 9, 'pllshift': -11,
            'grab_flags': 0x40000, 'grab_flags_mask': 0x40000, 'advanced': (noise, 1, 0, 120000, 128, 64),
            'custom': [(60000 + i, 1024, 24, 136, 160, 768, 3, 6, 29, 0x83) for i in range(modes)],
            'standard': []}


def main():
    server = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        env = dict(os.environ, HALCYX_SERVICE_DIR=directory)
        proc = subprocess.Popen([server], env=env)
        path = os.path.join(directory, 'com.norvane.ImbrexAssistant')
        for _ in range(1000):
            if os.path.exists(path):
                break
            time.sleep(0.01)
        service = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        service.connect(path)

        # 5555 Connect: a port of ours as the task port.
        task, task_peer = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        reply, fds = call(service, header(5555, 40, True) + struct.pack('<I', 1) + port_desc(), [task_peer.fileno()])
        assert len(reply) == 40 and struct.unpack_from('<I', reply)[0] & COMPLEX
        assert struct.unpack_from('<I', reply, 24)[0] == 1
        name, _, _, disposition, kind = struct.unpack_from('<IIHBB', reply, 28)
        assert (name, disposition, kind) == (1, MAKE_SEND, 0) and len(fds) == 1
        conn = port(fds[0])

        # 5562 LocalCount; malformed variants.
        reply, _ = call(conn, header(5562, 24))
        assert len(reply) == 40 and struct.unpack_from('<ii', reply, 32) == (0, 2)
        assert code_of(call(conn, header(5562, 28) + b'\0' * 4)[0]) == -304
        assert code_of(call(conn, header(5562, 28, True) + struct.pack('<I', 0))[0]) == -304
        assert code_of(call(conn, header(5600, 24))[0]) == -303
        assert code_of(call(conn, header(5555, 40, True) + struct.pack('<I', 0) + port_desc(False))[0]) == -304

        # 5563 LocalOpen: a grabber port and its info.
        reply, fds = call(conn, header(5563, 24))
        assert len(reply) == 60 and len(fds) == 1 and reply[40:48] == NDR
        assert struct.unpack_from('<iII', reply, 48) == (0x1234, 0x40, 0x10001)
        grabber = port(fds[0])

        # 5573 GetSN on the grabber port; grabber routines on the wrong port kind.
        reply, fds = call(grabber, header(5573, 24))
        assert len(reply) == 56 and struct.unpack_from('<I', reply, 52)[0] == 5
        assert struct.unpack_from('<QBBBBI', reply, 28)[4:] == (1, 5)
        assert read_memory(fds[0], 5) == b'SN-1\0'
        assert code_of(call(conn, header(5573, 24))[0]) == 5
        assert code_of(call(grabber, header(5562, 24))[0]) == 4

        # 5585 GetProperty: 292 bytes in, 300 out.
        reply, _ = call(grabber, header(5585, 292) + NDR + struct.pack('<i', 15) + b'\0' * 256)
        assert len(reply) == 300 and struct.unpack_from('<ii', reply, 32) == (0, 15)
        assert struct.unpack_from('<i', reply, 40)[0] == 30 and struct.unpack_from('<i', reply, 296)[0] == 1

        # 5564 LocalOpenSN: the string in sealed and in unsealed memory; a count that lies.
        for seal in (True, False):
            fd = memfd(b'SN-1', seal)
            reply, fds = call(conn, header(5564, 56, True) + struct.pack('<I', 1) + ool_desc(4) + NDR +
                              struct.pack('<I', 4), [fd])
            os.close(fd)
            assert len(reply) == 60 and len(fds) == 1 and struct.unpack_from('<i', reply, 48)[0] == 0x1234
            os.close(fds[0])
        fd = memfd(b'SN-1')
        reply, fds = call(conn, header(5564, 56, True) + struct.pack('<I', 1) + ool_desc(4) + NDR +
                          struct.pack('<I', 5), [fd])
        os.close(fd)
        assert code_of(reply) == -300 and not fds
        reply, fds = call(conn, header(5564, 56, True) + struct.pack('<I', 1) + ool_desc(0) + NDR +
                          struct.pack('<I', 0))
        assert len(reply) == 60 and not fds and reply[48:60] == b'\0' * 12  # nothing found: port 0, zero info

        # 5557 WriteDevicePrefs with a blob made here, 5556 ReadDevicePrefs decoded here.
        default, entries = config(0, 0), [('ABC', config(5, 2)), ('B.1', config(2, 1))]
        blob = encode_device(default, entries)
        fd = memfd(blob)
        reply, _ = call(conn, header(5557, 56, True) + struct.pack('<I', 1) + ool_desc(len(blob)) + NDR +
                        struct.pack('<I', len(blob)), [fd])
        os.close(fd)
        assert struct.unpack_from('<ii', reply, 32) == (0, 1)
        reply, fds = call(conn, header(5556, 24))
        (count,) = struct.unpack_from('<I', reply, 52)
        assert decode_device(read_memory(fds[0], count)) == (default, entries)
        bad = encode_device(config(6, 0), [])  # noise filter out of range
        fd = memfd(bad)
        reply, _ = call(conn, header(5557, 56, True) + struct.pack('<I', 1) + ool_desc(len(bad)) + NDR +
                        struct.pack('<I', len(bad)), [fd])
        os.close(fd)
        assert struct.unpack_from('<ii', reply, 32) == (0, 0)

        # 5592 GrabFrame twice: pixels as memory, counters 1 and 2, the u32 at 72 the byte count.
        for expected in (1, 2):
            reply, fds = call(grabber, header(5592, 52) + NDR + struct.pack('<I4i', 0xB00, 0, 0, 16, 8))
            assert len(reply) == 96 and struct.unpack_from('<I', reply, 24)[0] == 1
            fmt, x, y, w, h, n, mw, mh, mf, counter, result = struct.unpack_from('<I4iI3iii', reply, 52)
            assert (fmt, w, h, n, mw, mh, counter, result) == (0xB00, 16, 8, 512, 16, 8, expected, 0)
            assert struct.unpack_from('<QBBBBI', reply, 28)[1] == 0  # not deallocated
            assert read_memory(fds[0], n) == bytes(i % 251 for i in range(512))

        # 5593 then 5563: notice 5553 arrives on the receive right we were given.
        reply, fds = call(conn, header(5593, 24))
        assert len(reply) == 40 and struct.unpack_from('<IIHBB', reply, 28)[3] == PORT_RECEIVE
        notices = port(fds[0])
        reply, fds = call(conn, header(5563, 24))
        second = port(fds[0])
        notice, nfds = receive(notices)
        assert len(notice) == 60 and struct.unpack_from('<i', notice, 20)[0] == 5553 and len(nfds) == 1
        os.close(nfds[0])

        # 5572 Equal: the same grabber twice, then two different ones.
        def equal(a, b):
            r, _ = call(conn, header(5572, 52, True) + struct.pack('<I', 2) + port_desc(disposition=COPY_SEND) * 2,
                        [a.fileno(), b.fileno()])
            return struct.unpack_from('<ii', r, 32)
        assert equal(grabber, grabber) == (0, 1)
        assert equal(grabber, second) == (0, 0)

        # 5566 LocalOpenAll: a port array (flags in memory, then the ports) and the info region.
        reply, fds = call(conn, header(5566, 24))
        assert len(reply) == 76 and struct.unpack_from('<II', reply, 68) == (2, 2)
        _, _, _, disposition, kind, ports = struct.unpack_from('<QBBBBI', reply, 28)
        assert (disposition, kind, ports) == (MAKE_SEND, 2, 2)
        info_size = struct.unpack_from('<QBBBBI', reply, 44)[5]
        assert info_size == 2 * 84
        assert struct.unpack('<2I', read_memory(fds[0], 8)) == (1, 1)
        for fd in fds[1:3]:
            os.close(fd)
        infos = read_memory(fds[3], info_size)
        assert struct.unpack_from('<iII', infos, 12) == (0x1235, 0x40, 0x10001) and infos[24:] == bytes(144)

        # The one-way form: no reply is sent when none is asked for.
        send(conn, header(5562, 24, reply=False))
        reply, _ = call(conn, header(5562, 24))
        assert struct.unpack_from('<ii', reply, 32) == (0, 2)

        send(conn, header(999, 24, reply=False))
        for s in (grabber, second, notices, conn, service, task, task_peer):
            s.close()
        assert proc.wait(timeout=30) == 0, 'server failed'
    print('assistant protocol: python client agrees')


if __name__ == '__main__':
    main()
