#!/usr/bin/env bash
# The whole device on the shared pages: for each page, milliseconds from the
# snapshot to the first word, to "END_OF_TEXT", and the error rates of what was
# read (every stretch of the page) against the true text.
#
#   bench_e2e [--nelvo PATH] [--rate N] [--keep DIR] [PAGE_IMAGE...]
#
# Without pages: the English, French and German pages of ../shared/data/ocr.
# --rate sets the saved speech rate (faster runs; the first word is the same).
# NELVO_SHARED names the shared folder when it is not beside the checkout.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
NELVO_SRC=${NELVO_SRC:-@NELVO_SOURCE_DIR@}
[ -d "$NELVO_SRC/scripts/lib" ] || NELVO_SRC=$(cd "$here/../.." && pwd)
source "$NELVO_SRC/scripts/lib/pulse.sh"
source "$NELVO_SRC/scripts/lib/root.sh"

nelvo="@NELVO_BINARY_DIR@/app/Nelvo"
[ -x "$nelvo" ] || nelvo="$NELVO_SRC/build/app/Nelvo"
shared=${NELVO_SHARED:-$NELVO_SRC/../shared}
rate=""
keep=""
pages=()
while [ $# -gt 0 ]; do
  case "$1" in
    --nelvo) nelvo=$2; shift ;;
    --rate) rate=$2; shift ;;
    --keep) keep=$2; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) pages+=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")") ;;
  esac
  shift
done
if [ ${#pages[@]} -eq 0 ]; then
  shopt -s nullglob
  for p in "$shared"/data/ocr/{en,fr,de}_*; do
    case "$p" in *.gt.txt) ;; *) pages+=("$p") ;; esac
  done
fi
[ ${#pages[@]} -gt 0 ] || { echo "no pages (none given, none in $shared/data/ocr; set NELVO_SHARED)" >&2; exit 2; }
[ -x "$nelvo" ] || { echo "no Nelvo program at $nelvo (build it, or pass --nelvo)" >&2; exit 2; }

work=$(mktemp -d /tmp/nelvo-bench.XXXXXX)
cleanup() { nelvo_pulse_stop; [ -n "$keep" ] || rm -rf "$work"; }
trap cleanup EXIT
nelvo_pulse_start "$work/pulse"
mkdir -p "$work/pred" "$work/gt" "$work/bin"
# Tools that would act on the machine are the simulated device's own.
for tool in reboot poweroff shutdown killall sudo; do
  printf '#!/bin/sh\nexit 0\n' > "$work/bin/$tool"
done
chmod +x "$work/bin"/*
export PATH="$work/bin:$PATH" OMP_THREAD_LIMIT=1

names=()
for page in "${pages[@]}"; do
  name=$(basename "${page%.*}")
  gt="${page%.*}.gt.txt"
  names+=("$name")
  [ -f "$gt" ] && cp "$gt" "$work/gt/$name.gt.txt"
  root="$work/root-$name"
  nelvo_prepare_root "$root"
  cat > "$root/home/pi/voices.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Voices>
<voice enabled="true"><name engine="espeak" language="eng">en</name><name engine="espeak" language="fra">fr</name><name engine="espeak" language="deu">de</name></voice>
</Voices>
XML
  if [ -n "$rate" ]; then
    printf '<?xml version="1.0"?>\n<opencv_storage>\n<nSpeechRate>%s</nSpeechRate>\n</opencv_storage>\n' "$rate" \
      > "$root/home/pi/NelvoSettings.xml"
  fi
  printf 'read %s\nquit\n' "$page" | (cd "$root" && NELVO_ROOT="$root" timeout 900 "$nelvo" silent --simulate \
    --headless --transcript "$work/$name.jsonl" > "$work/$name.log" 2>&1) || echo "$name: the run failed (see $work/$name.log)" >&2
  python3 - "$work/$name.jsonl" "$work/pred/$name.txt" "$name" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
page = [o for o in lines if o.get("page") == 1]
first = next((o["ms"] for o in page if o["kind"] == "first_word"), None)
end = next((o["ms"] for o in page if o.get("key") == "END_OF_TEXT"), None)
text = " ".join(o["text"] for o in page if o["kind"] == "stretch")
open(sys.argv[2], "w", encoding="utf-8").write(text)
fmt = lambda v: "-" if v is None else str(v)
print(f"{sys.argv[3]}: first_word_ms={fmt(first)} end_of_text_ms={fmt(end)} chars_read={len(text)}")
PY
done

if [ -f "$shared/tools/ocr_eval.py" ]; then
  echo "-- error rates of what was read:"
  python3 "$shared/tools/ocr_eval.py" --pred-dir "$work/pred" --gt-dir "$work/gt" --names "$(IFS=,; echo "${names[*]}")"
fi
