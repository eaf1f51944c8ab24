"""python -m acqdrv info|read|ports: a look at a deliverable, its inputs and
the serial ports from the shell, through the acqdrv package. Exit status: 0
done, 1 the library or the port cannot be used or a reading failed, 2 a bad
command line."""

import argparse
import sys

import acqdrv
from acqdrv import ports


def _common():
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--module", default="ACQDRV1", type=str.upper, choices=sorted(acqdrv.MODULES),
                   help="deliverable to load (default ACQDRV1, which drives COM1)")
    p.add_argument("--library", metavar="PATH", help="library file or folder (default: searched)")
    p.add_argument("--port", metavar="DEVICE",
                   help="tty that the module's COM port maps to, or rfc2217://HOST:PORT, socket://HOST:PORT")
    return p


# ---------------------------------------------------------------- channels, as acq names them

_UNKNOWN_CHANNEL = ("unknown channel \"%s\": the analog inputs are 0..7 (or a0..a7), the binary inputs b0..b5; "
                    "also ranges such as 0-3 or b0-b5, and analog, binary, all")
_ALL_ANALOG = [("a", n) for n in acqdrv.ANALOG_INPUTS]
_ALL_BINARY = [("b", n) for n in acqdrv.BINARY_CHANNELS]


def _one_channel(word):
    kind, digits = (word[0], word[1:]) if word[:1] in ("a", "b") else ("a", word)
    if not digits.isdigit() or len(digits) > 2:
        return None
    number = int(digits)
    limit = acqdrv.ANALOG_INPUTS if kind == "a" else acqdrv.BINARY_CHANNELS
    return (kind, number) if number in limit else None


def parse_channels(words):
    """acq's channel words: "0", "a3", "b2", "0-3", "b0-b5" (or "b0-5"),
    "analog", "binary", "all", each possibly a comma list. Duplicates are
    dropped, the order kept; none gives the eight analog inputs.
        parse_channels(["0", "a2-a3", "b5"]) -> [("a", 0), ("a", 2), ("a", 3), ("b", 5)]
    ValueError names the word that is no channel."""
    chosen = []

    def add(channels):
        chosen.extend(c for c in channels if c not in chosen)

    for given in words:
        for word in given.lower().split(","):
            if word == "":
                raise ValueError(_UNKNOWN_CHANNEL % given)
            named = {"all": _ALL_ANALOG + _ALL_BINARY, "analog": _ALL_ANALOG, "binary": _ALL_BINARY}.get(word)
            if named:
                add(named)
                continue
            if "-" not in word:
                channel = _one_channel(word)
                if channel is None:
                    raise ValueError(_UNKNOWN_CHANNEL % word)
                add([channel])
                continue
            start, _, end = word.partition("-")
            if start[:1] in ("a", "b") and end[:1].isdigit():
                end = start[0] + end  # "b0-5" reads as "b0-b5"
            first, last = _one_channel(start), _one_channel(end)
            if first is None or last is None or first[0] != last[0] or first[1] > last[1]:
                raise ValueError(_UNKNOWN_CHANNEL % word)
            add([(first[0], n) for n in range(first[1], last[1] + 1)])
    return chosen or list(_ALL_ANALOG)


# ---------------------------------------------------------------- readings

class _Reading:
    """One channel read once: its value, or the status word of its failure,
    and the reply text the library kept."""

    def __init__(self, channel, name, unit):
        self.channel, self.name, self.unit = channel, name, unit
        self.value, self.raw, self.status, self.reply = None, None, "ok", ""


def _count_in_reply(reply):
    """The count in a reply text such as "128\\r", or None."""
    digits = reply.rstrip("\r\n")
    return int(digits) if digits.isdigit() and len(digits) <= 5 else None


def _names(drv, channels):
    """The channels' names, taken before any reading: NEB adds the text of
    the last reply to a binary input's name once there is one."""
    return {(kind, n): drv.nead(n) if kind == "a" else drv.neb(n) for kind, n in channels}


def _read(drv, channel, name):
    kind, number = channel
    reading = _Reading("%s%d" % channel, name, "V" if kind == "a" else "")
    try:
        reading.value = drv.ead(number) if kind == "a" else drv.eb(number)
    except acqdrv.NoReply:
        reading.status = "no reply"
    except acqdrv.BadReply:
        reading.status = "bad reply"
    # the reply text of this very reading: the count beside its volts comes from it
    reading.reply = drv.nea(0)
    if kind == "a" and reading.status == "ok":
        reading.raw = _count_in_reply(reading.reply)
    return reading


def _shortest(value):
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def _csv_field(text):
    if not any(c in text for c in ",\"\r\n"):
        return text
    return '"' + text.replace('"', '""') + '"'


def _json_string(text):
    escapes = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
    return '"' + "".join(escapes.get(c) or ("\\u%04x" % ord(c) if ord(c) < 0x20 else c) for c in text) + '"'


def _show_csv(readings, out):
    out.write("channel,name,value,unit,raw,status\n")
    for r in readings:
        out.write("%s,%s,%s,%s,%s,%s\n" % (r.channel, _csv_field(r.name), "" if r.value is None else _shortest(r.value),
                                           r.unit, "" if r.raw is None else r.raw, r.status))


def _show_json(drv, readings, out):
    out.write('{"module": %s, "port": "COM%s", "device": %s, "readings": [' % (
        _json_string(drv.module), drv.port_index, _json_string(drv.device or "")))
    for i, r in enumerate(readings):
        out.write("%s  {\"channel\": %s, \"name\": %s, \"value\": %s, \"unit\": %s, \"raw\": %s, \"status\": %s, "
                  "\"reply\": %s}" % ("\n" if i == 0 else ",\n", _json_string(r.channel), _json_string(r.name),
                                      "null" if r.value is None else _shortest(r.value), _json_string(r.unit),
                                      "null" if r.raw is None else r.raw, _json_string(r.status),
                                      _json_string(r.reply)))
    out.write("\n]}\n")


def _show_table(readings, out):
    analog = [r for r in readings if r.channel[0] == "a"]
    binary = [r for r in readings if r.channel[0] == "b"]
    if analog:
        out.write("%-5s %-12s %12s %9s\n" % ("input", "name", "volts", "raw"))
    for r in analog:
        volts = "%.6f" % r.value if r.status == "ok" else r.status
        out.write("%-5s %-12s %12s %9s\n" % (r.channel[1:], r.name, volts, "-" if r.raw is None else r.raw))
    if binary:
        out.write("binary inputs: %s\n" % " ".join(
            "%s:%s" % (r.channel[1:], r.value if r.status == "ok" else r.status) for r in binary))


# ---------------------------------------------------------------- the commands

def _port_line(module, port, beside):
    index = acqdrv.MODULES[module][0]
    device, source = acqdrv._port_device(index, port)
    source = {"port=": "from --port"}.get(source, source)
    status = ports.check_port(device, beside=beside)
    line = "COM%d -> %s (%s): %s" % (index, device, source, status.state)
    return line + ("\n           %s" % status.detail if status.detail else "")


def cmd_info(drv, args, out):
    out.write("title:     %s\n" % drv.title())
    out.write("detail:    %s\n" % drv.detail())
    out.write("module:    %s, COM%s\n" % (drv.module, drv.port_index))
    out.write("library:   %s (%s)\n" % (drv.path, drv.found))
    out.write("port map:  %s\n" % (drv.port or "(platform default)"))
    out.write("port:      %s\n" % args.port_line)
    out.write("directory:\n")
    for row in drv.directory():
        out.write("  %-40s 0x%x\n" % (row.signature, row.address))
    return 0


def cmd_read(drv, args, out):
    channels = list(args.channel_list)
    if args.binary:
        channels += [c for c in _ALL_BINARY if c not in channels]
    names = _names(drv, channels)
    readings = [_read(drv, channel, names[channel]) for channel in channels]
    if args.csv:
        _show_csv(readings, out)
    elif args.json:
        _show_json(drv, readings, out)
    else:
        _show_table(readings, out)
    failed = sum(1 for r in readings if r.status != "ok")
    if readings and readings[0].status == "no reply" and readings[0].reply == "":
        sys.stderr.write("acqdrv: no reply from the device on COM%s (%s) within a second: is the interface "
                         "connected to this port and switched on?\n" % (drv.port_index, drv.device))
    if failed:
        sys.stderr.write("acqdrv: %d reading%s failed on COM%s (%s)\n"
                         % (failed, "" if failed == 1 else "s", drv.port_index, drv.device))
        return 1
    return 0


def cmd_ports(args, out):
    index = acqdrv.MODULES[args.module][0]
    try:
        out.write(ports.ports_report(index, args.port, "--port"))
    except acqdrv.LoadError as e:
        sys.stderr.write("acqdrv: %s\n" % e)
        return 1
    return 0


def main(argv=None, out=sys.stdout):
    common = _common()
    parser = argparse.ArgumentParser(prog="python -m acqdrv",
                                     description="Look at an Orphy GTS driver library (ACQDRV1, ACQDRV2), read its "
                                                 "inputs, list the serial ports.")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("info", parents=[common], help="title, description, library, port, directory")
    read = sub.add_parser("read", parents=[common], help="inputs: analog in volts and counts, binary states")
    read.add_argument("channels", nargs="*", metavar="CHANNEL",
                      help="as acq takes them: 0-7 or a0-a7, b0-b5, ranges (0-3, b0-b5), analog, binary, all "
                           "(default the eight analog inputs)")
    read.add_argument("--binary", action="store_true", help="also read the six binary inputs")
    shown = read.add_mutually_exclusive_group()
    shown.add_argument("--csv", action="store_true", help="CSV on standard output, as acq read --csv")
    shown.add_argument("--json", action="store_true", help="JSON on standard output, as acq read --json")
    sub.add_parser("ports", parents=[common], help="the serial ports and the modules' COM ports, as acq ports")
    args = parser.parse_args(argv)

    if args.command == "read":
        try:
            args.channel_list = parse_channels(args.channels)
        except ValueError as e:
            parser.error(str(e))
    if args.port == "":
        parser.error("--port needs a device path, not an empty text")
    if args.command == "ports":
        return cmd_ports(args, out)
    try:
        beside = acqdrv._find_library(args.module, args.library)[0]
    except acqdrv.LoadError as e:
        sys.stderr.write("acqdrv: %s\n" % e)
        return 1
    if args.command == "info":
        # before the load: once loaded, the library holds the port itself
        args.port_line = _port_line(args.module, args.port, beside)
    try:
        # info touches neither the port nor the device: it only shows the port's state
        drv = acqdrv.load(args.module, path=args.library, port=args.port, check_port=args.command != "info")
    except acqdrv.LoadError as e:
        sys.stderr.write("acqdrv: %s\n" % e)
        return 1
    with drv:
        return {"info": cmd_info, "read": cmd_read}[args.command](drv, args, out)


if __name__ == "__main__":
    sys.exit(main())
