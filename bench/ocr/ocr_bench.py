#!/usr/bin/env python3
"""OCR measurements: the library (through nelvo-ocr) against the plain tesseract command.

For every page of the manifest: character and word error rates (scored with
ocr_eval.py), milliseconds to the first line and to the end, for
  plain   OMP_THREAD_LIMIT=1 tesseract IMAGE - -l LANG --psm 1
  image   nelvo-ocr on the original image
  mosaic  nelvo-ocr --mosaic (the RGGB mosaic a camera would deliver)
and the ratios the library is held to:
  mosaic CER / plain CER <= 1.10, first line <= 0.40 x plain, whole page <= 1.20 x plain.

Usage: ocr_bench.py [--tool BUILD/text/nelvoocr/nelvo-ocr] [--data ../shared/data/ocr]
                    [--eval ../shared/tools/ocr_eval.py] [--out DIR] [--names a,b]
"""
import argparse
import csv
import os
import re
import subprocess
import sys
import tempfile
import time

MASKS = {"eng": 1 << 0, "fra": 1 << 1, "deu": 1 << 2, "ita": 1 << 3, "spa": 1 << 4, "ara": 1 << 32, "heb": 1 << 17}
SUMMARY = re.compile(r"^nelvo-ocr: (.*) first_line_ms=(-?\d+) total_ms=(\d+) lines=(\d+)$")


def run_plain(image, lang, out):
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    t0 = time.monotonic()
    res = subprocess.run(["tesseract", image, "-", "-l", lang, "--psm", "1"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ms = (time.monotonic() - t0) * 1000
    with open(out, "wb") as f:
        f.write(res.stdout)
    return ms


def run_tool(tool, image, mask, mosaic, out):
    args = [tool, image, "--mask", str(mask)] + (["--mosaic"] if mosaic else [])
    res = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(out, "wb") as f:
        f.write(res.stdout)
    for line in res.stderr.decode(errors="replace").splitlines():
        m = SUMMARY.match(line)
        if m:
            return int(m.group(2)), int(m.group(3)), int(m.group(4))
    raise RuntimeError("no summary from nelvo-ocr for %s: %s" % (image, res.stderr.decode(errors="replace")))


def score(evaluator, pred_dir, gt_dir, names):
    csv_path = os.path.join(pred_dir, "scores.csv")
    subprocess.run([sys.executable, evaluator, "--pred-dir", pred_dir, "--gt-dir", gt_dir, "--csv", csv_path,
                    "--names", ",".join(names)], stdout=subprocess.DEVNULL, check=True)
    rates = {}
    with open(csv_path) as f:
        for row in csv.DictReader(f):
            name = row.get("name") or row.get("page") or next(iter(row.values()))
            rates[name] = (float(row["cer"]), float(row["wer"]))
    return rates


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, "..", ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(root, "build", "text", "nelvoocr", "nelvo-ocr"))
    ap.add_argument("--data", default=os.path.join(root, "..", "shared", "data", "ocr"))
    ap.add_argument("--eval", default=os.path.join(root, "..", "shared", "tools", "ocr_eval.py"))
    ap.add_argument("--out", default=None)
    ap.add_argument("--names", default="")
    args = ap.parse_args()

    out = args.out or tempfile.mkdtemp(prefix="ocr-bench-")
    dirs = {k: os.path.join(out, k) for k in ("plain", "image", "mosaic")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    wanted = set(filter(None, args.names.split(",")))
    installed = subprocess.run(["tesseract", "--list-langs"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True).stdout.split()

    pages = []
    with open(os.path.join(args.data, "manifest.tsv")) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            name = os.path.splitext(row["image"])[0]
            if wanted and name not in wanted:
                continue
            if row["tesseract_lang"] not in installed or row["tesseract_lang"] not in MASKS:
                print("skipped %s: no %s data" % (name, row["tesseract_lang"]), file=sys.stderr)
                continue
            pages.append((name, row["image"], row["tesseract_lang"]))

    timings = {}
    for name, image, lang in pages:
        path = os.path.join(args.data, image)
        plain_ms = run_plain(path, lang, os.path.join(dirs["plain"], name + ".txt"))
        img = run_tool(args.tool, path, MASKS[lang], False, os.path.join(dirs["image"], name + ".txt"))
        mos = run_tool(args.tool, path, MASKS[lang], True, os.path.join(dirs["mosaic"], name + ".txt"))
        timings[name] = (plain_ms, img, mos)
        print("measured %s" % name, file=sys.stderr)

    names = [p[0] for p in pages]
    rates = {k: score(args.eval, d, args.data, names) for k, d in dirs.items()}

    head = "%-28s %6s %6s | %6s %6s %6s %6s | %6s %6s %6s %6s | %6s %6s %6s" % (
        "page", "cerP", "msP", "cerI", "werI", "1stI", "msI", "cerM", "werM", "1stM", "msM", "cerM/P", "1st/P", "end/P")
    print(head)
    print("-" * len(head))
    ok_all = True
    sums = [0.0] * 3
    for name in names:
        plain_ms, (i1, it, _), (m1, mt, _) = timings[name]
        cp, wp = rates["plain"][name]
        ci, wi = rates["image"][name]
        cm, wm = rates["mosaic"][name]
        r_cer = cm / cp if cp > 0 else (1.0 if cm == 0 else float("inf"))
        r_first = m1 / plain_ms if m1 >= 0 else float("inf")
        r_end = mt / plain_ms
        sums[0] += r_cer
        sums[1] += r_first
        sums[2] += r_end
        ok = r_cer <= 1.10 and r_first <= 0.40 and r_end <= 1.20
        ok_all = ok_all and ok
        print("%-28s %6.3f %6.0f | %6.3f %6.3f %6d %6d | %6.3f %6.3f %6d %6d | %6.2f %6.2f %6.2f %s" % (
            name, cp, plain_ms, ci, wi, i1, it, cm, wm, m1, mt, r_cer, r_first, r_end, "" if ok else "  <- off target"))
    if names:
        n = len(names)
        mean = lambda k: sum(rates[k][x][0] for x in names) / n
        print("mean CER plain %.3f image %.3f mosaic %.3f; mean ratios cer %.2f first %.2f end %.2f" % (
            mean("plain"), mean("image"), mean("mosaic"), sums[0] / n, sums[1] / n, sums[2] / n))
    print("outputs in %s" % out)
    return 0 if ok_all else 1


if __name__ == "__main__":
    sys.exit(main())
