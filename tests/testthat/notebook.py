"""Runs cells in a real Jupyter kernel, as a notebook does, and prints what
each cell shows as it arrives: a line of its own for each line of text, with
the cell's number and the seconds since the cell was sent, tab-separated.
A cell's last line is "<idle>", and its reply's status ("<reply ok>").

Usage: python3 notebook.py KERNEL CELLS [INTERRUPT]

KERNEL is the name of a kernel (its kernel.json on JUPYTER_PATH); CELLS a file
whose cells each begin with a line "# %% cell". Where a cell shows the text
INTERRUPT, the kernel is interrupted once, as a notebook's stop button does.
The kernel inherits this process's environment and folder.
"""

import sys
import time

from jupyter_client.manager import KernelManager

CELL_TIMEOUT = 600


def cells_of(path):
    cells = []
    with open(path, encoding="utf-8") as file:
        for line in file:
            if line.rstrip("\n") == "# %% cell":
                cells.append([])
            elif cells:
                cells[-1].append(line)
    return ["".join(cell) for cell in cells]


def shown(message):
    """The text that a notebook shows for an output MESSAGE."""
    kind, content = message["msg_type"], message["content"]
    if kind == "stream":
        return content["text"]
    if kind in ("execute_result", "display_data"):
        return content["data"].get("text/plain", "") + "\n"
    if kind == "error":
        return "<error> %s: %s\n" % (content["ename"], content["evalue"])
    return ""


def say(cell, started, text):
    seconds = time.monotonic() - started
    for line in text.splitlines():
        print("%d\t%.1f\t%s" % (cell, seconds, line), flush=True)


def run(kernel, cells, interrupt):
    manager = KernelManager(kernel_name=kernel)
    manager.start_kernel()
    client = manager.client()
    client.start_channels()
    try:
        client.wait_for_ready(timeout=120)
        for number, code in enumerate(cells, start=1):
            started = time.monotonic()
            sent = client.execute(code)
            seen = ""
            while True:
                left = CELL_TIMEOUT - (time.monotonic() - started)
                if left <= 0:
                    say(number, started, "<timed out>")
                    return 1
                try:
                    message = client.get_iopub_msg(timeout=left)
                except Exception:  # the queue's Empty: nothing came in time
                    continue
                if message["parent_header"].get("msg_id") != sent:
                    continue
                if message["msg_type"] == "status":
                    if message["content"]["execution_state"] == "idle":
                        break
                    continue
                text = shown(message)
                say(number, started, text)
                seen += text
                if interrupt and interrupt in seen:
                    interrupt = None
                    manager.interrupt_kernel()
                    say(number, started, "<interrupted>")
            reply = client.get_shell_msg(timeout=60)
            say(number, started, "<idle>\n<reply %s>" % reply["content"]["status"])
        return 0
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)


if __name__ == "__main__":
    sys.exit(run(sys.argv[1], cells_of(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else None))
