; The installer of Nerio VPN for Windows (NSIS 3).
;
; Built by scripts/build-installer.sh, which passes:
;   /DVERSION=x.y.z    the program's version (read from the code)
;   /DEXE=path         the nerio.exe to pack
;   /DOUTFILE=path     where to write the installer
;   /DCOREDIR=path     optional: a folder with the proxy core's files; those
;                      of xray.exe, geoip.dat, geosite.dat and wintun.dll that
;                      exist there are packed and installed beside nerio.exe
;   /DSIGN=path        optional: the signing command (scripts/sign.sh), for a
;                      build with a certificate
;
; It installs into Program Files\Nerio, adds a Start-menu shortcut to the
; launcher, registers and starts the service (nerio.exe --install) and an
; entry in "Programs and Features". The uninstaller removes the service
; (nerio.exe --uninstall) and exactly the files, shortcut and registry entry
; the installer made; the user's data folders (%LOCALAPPDATA%\Nerio and
; ProgramData\Nerio) stay, so a reinstall finds the account again.

; 64-bit stubs: the 32-bit ones cannot start on a 64-bit-only Wine, and the
; program itself is 64-bit.
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "pass /DVERSION=x.y.z"
!endif
!ifndef EXE
  !error "pass /DEXE=path/to/nerio.exe"
!endif
!ifndef OUTFILE
  !define OUTFILE "nerio-setup.exe"
!endif

; The uninstaller is no file of the build: WriteUninstaller lays it out at
; install time from the installer's own data. NSIS (3.08 and later) finishes
; it here instead, at packing time, and runs the signing command on it
; before packing it, so the uninstall.exe written on the user's computer
; carries its own signature. The installer itself is signed by pack.sh once
; makensis has written it.
!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif

!define PRODUCT "Nerio VPN"
!define PUBLISHER "Nerio"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Nerio"
!define SHORTCUT "$SMPROGRAMS\Nerio VPN.lnk"
; What the installer writes about its own run (the service's registration
; among it); the uninstaller removes it with the rest.
!define LOG "install.log"

LoadLanguageFile "${NSISDIR}\Contrib\Language files\Russian.nlf"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Nerio"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "LegalCopyright" "© ${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; One line into the install log and the details list. $R9 holds the log's
; handle while the install section runs; the log is UTF-16 with a byte-order
; mark, as Notepad reads it, since its lines are Russian.
!macro Note text
  DetailPrint "${text}"
  FileWriteUTF16LE $R9 "${text}$\r$\n"
!macroend

; Packs and unpacks (or deletes) each core file present in COREDIR at build
; time, so the uninstaller removes exactly the core files the installer laid.
!macro CoreFiles action
  !ifdef COREDIR
    !if /FileExists "${COREDIR}/xray.exe"
      !insertmacro ${action} "xray.exe"
    !endif
    !if /FileExists "${COREDIR}/geoip.dat"
      !insertmacro ${action} "geoip.dat"
    !endif
    !if /FileExists "${COREDIR}/geosite.dat"
      !insertmacro ${action} "geosite.dat"
    !endif
    !if /FileExists "${COREDIR}/wintun.dll"
      !insertmacro ${action} "wintun.dll"
    !endif
  !endif
!macroend
!macro PackCore name
  File "${COREDIR}/${name}"
!macroend
!macro DeleteCore name
  Delete /REBOOTOK "$INSTDIR\${name}"
!macroend

Function .onInit
  ; The shortcut and the service are for every user of the computer.
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Nerio VPN"
  SetOutPath "$INSTDIR"

  ; An earlier installation's service runs nerio.exe and holds it: remove
  ; that service first (the fresh one is registered below).
  IfFileExists "$INSTDIR\nerio.exe" 0 fresh
    DetailPrint "Остановка прежней службы…"
    ExecWait '"$INSTDIR\nerio.exe" --uninstall'
  fresh:

  FileOpen $R9 "$INSTDIR\${LOG}" w
  FileWriteUTF16LE /BOM $R9 ""
  !insertmacro Note "${PRODUCT} ${VERSION}: установка в $INSTDIR"

  File "/oname=nerio.exe" "${EXE}"
  !insertmacro CoreFiles PackCore
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The launcher: nerio.exe with no arguments.
  CreateShortcut "${SHORTCUT}" "$INSTDIR\nerio.exe" "" "$INSTDIR\nerio.exe" 0
  !insertmacro Note "ярлык: ${SHORTCUT}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\nerio.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The service. Its failure does not undo the installation: the launcher
  ; runs the engine by itself when no service answers, so the user still
  ; has a working program; the log tells support what happened.
  DetailPrint "Регистрация и запуск службы (nerio.exe --install)…"
  ClearErrors
  ExecWait '"$INSTDIR\nerio.exe" --install' $0
  IfErrors 0 ran
    !insertmacro Note "служба: nerio.exe --install не запустился"
    Goto service_done
  ran:
  StrCmp $0 0 0 not_running
    !insertmacro Note "служба: nerio.exe --install, код 0 — служба работает"
    Goto service_done
  not_running:
  StrCmp $0 2 0 not_answering
    !insertmacro Note "служба: nerio.exe --install, код 2 — служба запущена, но API не отвечает"
    Goto service_done
  not_answering:
  !insertmacro Note "служба: nerio.exe --install, код $0 — служба не зарегистрирована или не запустилась; программа работает без неё"
  service_done:

  FileClose $R9
SectionEnd

Section "Uninstall"
  ; The service first: it runs nerio.exe, which can only be deleted once
  ; it has stopped.
  DetailPrint "Удаление службы (nerio.exe --uninstall)…"
  ClearErrors
  ExecWait '"$INSTDIR\nerio.exe" --uninstall' $0
  IfErrors 0 un_ran
    DetailPrint "служба: nerio.exe --uninstall не запустился"
    Goto files
  un_ran:
  DetailPrint "служба: nerio.exe --uninstall, код $0"
  files:

  ; A program still running (the user's own engine, its core) holds its
  ; file: that one goes at the next restart.
  Delete /REBOOTOK "$INSTDIR\nerio.exe"
  !insertmacro CoreFiles DeleteCore
  Delete "$INSTDIR\${LOG}"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: whatever else the user put there stays.
  RMDir /REBOOTOK "$INSTDIR"

  Delete "${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The data folders (%LOCALAPPDATA%\Nerio, ProgramData\Nerio) are the
  ; user's account and settings: they are never touched here.
SectionEnd
