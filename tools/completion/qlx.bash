# bash completion for qlx: commands, options, setting names, and the port names of the target
# named on the command line (or QLX_TARGET), asked from qlx itself.

# The settings that a port stores; caps also takes BaudRate.RP, a row of the capability file only.
_qlx_port_settings="PortType PortName DeviceType DeviceID ModelName BaudRate DataBit Parity StopBits \
FlowControl FlowControl.DM MonitorInterval MonitorTimeout WiredOffCount WiredOfflineCount WirelessOffCount \
WirelessOfflineCount PowerOffMonitorTimeout PowerOffMonitorRetryCount PowerOffMonitorInterval NICMACAddress \
BtOpenRetryTime KeepaliveEnable KeepaliveInterval KeepaliveTimeout UseGetCount"
_qlx_settings="$_qlx_port_settings BaudRate.RP"

_qlx_commands="ports add del show get set unset caps capvalue custom export apply diff history rollback watch check where ui \
settings version help"

_qlx() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local words=() target=() i w
  # The operands typed so far, without options; --target is kept for asking the port names.
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    case $w in
      --target|-t) target=(--target "${COMP_WORDS[i+1]}"); ((i++)) ;;
      --target=*) target=("$w") ;;
      --port|--targets) ((i++)) ;;
      -*) ;;
      *) words+=("$w") ;;
    esac
  done

  case $prev in
    --target|-t|--port) COMPREPLY=(); return ;;
    --targets) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--target --json --string --number --binary --dry-run --detailed-exitcode --prune --force --port --no-browser --targets --help --version" -- "$cur"))
    return
  fi

  local command=${words[0]-} n=${#words[@]}
  if ((n == 0)); then
    COMPREPLY=($(compgen -W "$_qlx_commands" -- "$cur"))
    return
  fi
  local ports
  _qlx_ports() { ports=$("${COMP_WORDS[0]}" "${target[@]}" ports 2>/dev/null); }
  case $command in
    del|delete|rm|show|capvalue)
      if ((n == 1)); then _qlx_ports; COMPREPLY=($(compgen -W "$ports" -- "$cur")); fi ;;
    watch)
      _qlx_ports; COMPREPLY=($(compgen -W "$ports" -- "$cur")) ;;
    get|set|unset)
      if ((n == 1)); then
        _qlx_ports; COMPREPLY=($(compgen -W "$ports" -- "$cur"))
      elif ((n == 2)); then
        COMPREPLY=($(compgen -W "$_qlx_port_settings" -- "$cur"))
      fi ;;
    caps|capabilities)
      if ((n == 1)); then COMPREPLY=($(compgen -W "$_qlx_settings" -- "$cur")); fi ;;
    custom)
      if ((n == 1)); then
        _qlx_ports; COMPREPLY=($(compgen -W "list get set del $ports" -- "$cur"))
      elif ((n == 2)); then
        case ${words[1]} in
          list|ls|get|set|del|delete|rm) _qlx_ports; COMPREPLY=($(compgen -W "$ports" -- "$cur")) ;;
        esac
      fi ;;
    apply|diff)
      if ((n == 1)); then COMPREPLY=($(compgen -f -- "$cur")); fi ;;
    help)
      if ((n == 1)); then COMPREPLY=($(compgen -W "$_qlx_commands" -- "$cur")); fi ;;
  esac
}
complete -F _qlx qlx
