"""Runs code for a test sandbox in one long-lived interpreter, like a kernel.

The channel is the socket on file descriptor 3: one JSON object per line each way. Every request
carries an "id"; every message about it echoes that id. Requests:
  {"id", "op": "exec", "code"}                -> "stdout"/"stderr" line events, then "result"
  {"id", "op": "command", "cmd", "env", "timeout"} -> "result"
  {"id", "op": "write", "files": [{"path", "data"(base64)}]} -> "result"
  {"id", "op": "read", "path"}                -> "result" with "data" (base64) or "error"
A SIGINT interrupts the run in flight (the host's time limit); between runs it is ignored.
"""

import base64
import json
import os
import socket
import subprocess
import sys
import traceback

_channel = socket.socket(fileno=3)
_reader = _channel.makefile("rb")
_writer = _channel.makefile("wb")
_globals = {"__name__": "__main__", "__builtins__": __builtins__}


def _send(message):
    _writer.write(json.dumps(message).encode() + b"\n")
    _writer.flush()


class _Stream:
    """A text stream that keeps what is written and sends each complete line as an event."""

    def __init__(self, request_id, kind):
        self._id = request_id
        self._kind = kind
        self._pending = ""
        self.text = []

    def write(self, data):
        if not isinstance(data, str):
            raise TypeError("write() argument must be str, not " + type(data).__name__)
        self.text.append(data)
        self._pending += data
        *lines, self._pending = self._pending.split("\n")
        for line in lines:
            _send({"id": self._id, "type": self._kind, "line": line})
        return len(data)

    def flush(self):
        pass

    def close_line(self):
        if self._pending:
            _send({"id": self._id, "type": self._kind, "line": self._pending})
            self._pending = ""

    def isatty(self):
        return False

    def value(self):
        return "".join(self.text)


def _exec(request):
    out = _Stream(request["id"], "stdout")
    err = _Stream(request["id"], "stderr")
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = out, err
    error = ""
    interrupted = False
    try:
        exec(compile(request["code"], "<code>", "exec"), _globals)
    except KeyboardInterrupt:
        interrupted = True
        error = "KeyboardInterrupt"
    except BaseException:  # noqa: B036 - a run may raise anything, SystemExit included
        error = traceback.format_exc()
    finally:
        sys.stdout, sys.stderr = saved
    out.close_line()
    err.close_line()
    return {"ok": not error, "stdout": out.value(), "stderr": err.value(), "error": error,
            "interrupted": interrupted}


def _command(request):
    env = dict(os.environ)
    env.update(request.get("env") or {})
    try:
        done = subprocess.run(request["cmd"], shell=True, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace",
                              timeout=request.get("timeout"))
    except subprocess.TimeoutExpired as e:
        return {"ok": False, "timeout": True, "stdout": e.stdout or "", "stderr": e.stderr or "",
                "error": "", "exit_code": -1}
    return {"ok": done.returncode == 0, "stdout": done.stdout, "stderr": done.stderr, "error": "",
            "exit_code": done.returncode}


def _write(request):
    for entry in request["files"]:
        parent = os.path.dirname(entry["path"])
        if parent:
            os.makedirs(parent, exist_ok=True)
        with open(entry["path"], "wb") as f:
            f.write(base64.b64decode(entry["data"]))
    return {"ok": True}


def _read(request):
    try:
        with open(request["path"], "rb") as f:
            return {"ok": True, "data": base64.b64encode(f.read()).decode()}
    except OSError as e:
        return {"ok": False, "error": str(e)}


_OPS = {"exec": _exec, "command": _command, "write": _write, "read": _read}


def main():
    _send({"id": 0, "type": "ready", "pid": os.getpid(), "executable": sys.executable})
    while True:
        try:
            line = _reader.readline()
        except KeyboardInterrupt:
            continue  # a late interrupt for a run that already ended
        if not line:
            return
        request = json.loads(line)
        try:
            result = _OPS[request["op"]](request)
        except KeyboardInterrupt:
            result = {"ok": False, "error": "KeyboardInterrupt", "interrupted": True}
        except Exception as e:  # noqa: BLE001 - report, keep serving
            result = {"ok": False, "error": "driver error: " + repr(e)}
        result.update({"id": request["id"], "type": "result"})
        while True:
            try:
                _send(result)
                break
            except KeyboardInterrupt:
                continue


main()
