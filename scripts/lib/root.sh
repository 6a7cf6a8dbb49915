# nelvo_prepare_root DIR: a private device file system with the installed data.
nelvo_prepare_root() {
  local root=$1
  mkdir -p "$root/home/pi/media" "$root/tmp" "$root/dev" "$root/proc" "$root/opt"
  cp -r "$NELVO_SRC/data/opt/." "$root/opt/"
}
