; Windows installer of the CallerID service.
; Built by scripts/package-windows.sh, which passes:
;   VERSION   the project version
;   BINDIR    the Windows build's bin folder (CallerIDService.exe, DllOrvaneCaller.dll)
;   SCENARIO  the simulated device's demo scenario
;   OUTFILE   the installer to write
;
; Silent installs (/S) take the settings page's choices as options; see
; README-windows.txt. A setting that already exists in the key is never
; changed, neither from the page nor from an option.

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include Sections.nsh

!define SERVICE "CallerID_Service"
!define DISPLAY_NAME "OrvaneCallerID Dravolin Pexar"
; The key the service reads its settings from. A 32-bit installer writes the
; 32-bit view on 64-bit Windows, which is the view the 32-bit service reads.
!define SETTINGS_KEY "Software\DravolinPexar\OrvaneCallerID\v1"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CallerIDService"
!define DEFAULT_PORT 13647
!define LOG_FILE "C:\CallerIDLog.txt"
; sc returns as soon as the service reports a pending state: poll this many
; times, 250 ms apart, for the final one.
!define STATE_POLLS 120

Name "CallerID Service ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\CallerID"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "CallerID Service ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "CallerID Service"
VIAddVersionKey "FileDescription" "CallerID Service setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" ""

Var Port
Var HistoryFile
Var CallLogUrl
Var StatusUrl
Var HistoryUrl
Var CreateLog
Var StartService
Var ServiceExisted
Var Failed
; Settings page controls
Var hPort
Var hHistoryFile
Var hCallLogUrl
Var hStatusUrl
Var hHistoryUrl
Var hCreateLog

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
Page custom SettingsPage SettingsPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "The service ${SERVICE} is stopped and removed, and its program files are deleted. The call-history file, the diagnostic log ${LOG_FILE} and the settings under HKEY_LOCAL_MACHINE\${SETTINGS_KEY} are kept: delete them yourself if you no longer need them."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ---------------------------------------------------------------------------
; Helpers shared by installer and uninstaller

; Pushes 1 when the settings key holds a value named NAME (of any type), else 0.
; Enumerates instead of reading, because a read of the wrong type cannot be
; told apart from a missing value.
!macro ValueExistsFn prefix
Function ${prefix}ValueExists
  Exch $R0 ; name
  Push $R1
  Push $R2
  StrCpy $R1 0
  ${Do}
    ClearErrors
    EnumRegValue $R2 HKLM "${SETTINGS_KEY}" $R1
    ${If} ${Errors}
    ${OrIf} $R2 == ""
      StrCpy $R0 0
      ${Break}
    ${EndIf}
    ${If} $R2 == $R0
      StrCpy $R0 1
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${LoopUntil} $R1 >= 1000
  ${If} $R1 >= 1000
    StrCpy $R0 0
  ${EndIf}
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro ValueExistsFn ""

; Pushes 1 when the service is registered, else 0.
!macro ServiceExistsFn prefix
Function ${prefix}ServiceExists
  Push $R0
  Push $R1
  nsExec::ExecToStack 'sc query ${SERVICE}'
  Pop $R0 ; exit code
  Pop $R1 ; output, not needed
  ${If} $R0 == 0
    StrCpy $R0 1
  ${Else}
    StrCpy $R0 0
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro ServiceExistsFn ""
!insertmacro ServiceExistsFn "un."

; Pushes 1 when the text (pushed first) contains the word (pushed second).
!macro ContainsFn prefix
Function ${prefix}Contains
  Exch $R0 ; word
  Exch
  Exch $R1 ; text
  Push $R2
  Push $R3
  Push $R4
  StrLen $R2 $R0
  StrCpy $R3 0
  ${Do}
    StrCpy $R4 $R1 $R2 $R3
    ${If} $R4 == ""
      StrCpy $R0 0
      ${Break}
    ${EndIf}
    ${If} $R4 == $R0
      StrCpy $R0 1
      ${Break}
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro ContainsFn ""
!insertmacro ContainsFn "un."

; Waits, bounded, until `sc query` shows the state word on the stack
; (RUNNING or STOPPED); pushes 1 when it did, 0 after the last poll.
!macro WaitForStateFn prefix
Function ${prefix}WaitForState
  Exch $R0 ; state word
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R3 0
  ${Do}
    nsExec::ExecToStack 'sc query ${SERVICE}'
    Pop $R1
    Pop $R2
    ${If} $R1 != 0 ; gone counts as stopped
      ${If} $R0 == "STOPPED"
        StrCpy $R2 "STOPPED"
      ${EndIf}
    ${EndIf}
    Push $R2
    Push $R0
    Call ${prefix}Contains
    Pop $R1
    ${If} $R1 == 1
      StrCpy $R0 1
      ${Break}
    ${EndIf}
    IntOp $R3 $R3 + 1
    ${If} $R3 >= ${STATE_POLLS}
      StrCpy $R0 0
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro WaitForStateFn ""
!insertmacro WaitForStateFn "un."

; Stops the service if it runs and waits for STOPPED: a running executable
; must not be replaced or deleted.
!macro StopServiceFn prefix
Function ${prefix}StopService
  Push $R0
  nsExec::ExecToLog 'sc stop ${SERVICE}'
  Pop $R0
  Push "STOPPED"
  Call ${prefix}WaitForState
  Pop $R0
  ${If} $R0 != 1
    DetailPrint "The service ${SERVICE} did not stop in time."
  ${EndIf}
  Pop $R0
FunctionEnd
!macroend
!insertmacro StopServiceFn ""
!insertmacro StopServiceFn "un."

; ---------------------------------------------------------------------------
; Settings page: each field shows the value already stored (then it is kept
; and cannot be edited here) or takes a new one; an empty field writes nothing.

!macro SettingsField y label name var handle
  ${NSD_CreateLabel} 0 ${y} 38% 12u "${label}"
  Pop $0
  Push "${name}"
  Call ValueExists
  Pop $1
  ${If} $1 == 1
    ReadRegStr $2 HKLM "${SETTINGS_KEY}" "${name}"
    ${If} $2 == ""
      ReadRegDWORD $2 HKLM "${SETTINGS_KEY}" "${name}"
    ${EndIf}
    ${NSD_CreateText} 40% ${y} 60% 12u "$2"
    Pop ${handle}
    EnableWindow ${handle} 0
  ${Else}
    ${NSD_CreateText} 40% ${y} 60% 12u "${var}"
    Pop ${handle}
  ${EndIf}
!macroend

Function SettingsPage
  !insertmacro MUI_HEADER_TEXT "Settings" "Written to HKEY_LOCAL_MACHINE\${SETTINGS_KEY}"
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 20u "Greyed fields are already set and are kept as they are. An empty field writes nothing: the service then uses its default (port ${DEFAULT_PORT}, no history file, nothing posted)."
  Pop $0
  !insertmacro SettingsField 24u "Local port (REST and monitor page)" "Port" $Port $hPort
  !insertmacro SettingsField 40u "Call-history file (created empty)" "CallHistoryFilePath" $HistoryFile $hHistoryFile
  !insertmacro SettingsField 56u "Call-log base URL" "CallLogBaseURL" $CallLogUrl $hCallLogUrl
  !insertmacro SettingsField 72u "Status base URL" "StatusBaseURL" $StatusUrl $hStatusUrl
  !insertmacro SettingsField 88u "Call-history base URL" "CallHistoryBaseURL" $HistoryUrl $hHistoryUrl
  ${NSD_CreateCheckbox} 0 108u 100% 12u "Write the diagnostic log ${LOG_FILE} (creates the file; the service logs only when it exists)"
  Pop $hCreateLog
  ${If} $CreateLog == 1
  ${OrIf} ${FileExists} "${LOG_FILE}"
    ${NSD_Check} $hCreateLog
  ${EndIf}
  ${If} ${FileExists} "${LOG_FILE}"
    EnableWindow $hCreateLog 0
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function SettingsPageLeave
  ${NSD_GetText} $hPort $Port
  ${NSD_GetText} $hHistoryFile $HistoryFile
  ${NSD_GetText} $hCallLogUrl $CallLogUrl
  ${NSD_GetText} $hStatusUrl $StatusUrl
  ${NSD_GetText} $hHistoryUrl $HistoryUrl
  ${NSD_GetState} $hCreateLog $CreateLog
  ${If} $CreateLog == ${BST_CHECKED}
    StrCpy $CreateLog 1
  ${Else}
    StrCpy $CreateLog 0
  ${EndIf}
  Call CheckPort
  Pop $R0
  ${If} $R0 != ""
    MessageBox MB_ICONEXCLAMATION "$R0"
    Abort
  ${EndIf}
FunctionEnd

; Writes a text value unless the key already holds one of that name.
!macro WriteNewText name value
  ${If} "${value}" != ""
    Push "${name}"
    Call ValueExists
    Pop $R0
    ${If} $R0 == 1
      DetailPrint "Kept the existing setting ${name}."
    ${Else}
      WriteRegStr HKLM "${SETTINGS_KEY}" "${name}" "${value}"
      DetailPrint "Setting ${name} = ${value}"
    ${EndIf}
  ${EndIf}
!macroend

; ---------------------------------------------------------------------------
; Sections

Section "CallerID service (required)" SecService
  SectionIn RO
  Call ServiceExists
  Pop $ServiceExisted
  ${If} $ServiceExisted == 1
    DetailPrint "Stopping the installed service to replace its files."
    Call StopService
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${BINDIR}\CallerIDService.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\CallerIDService.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section /o "Simulated device library (for trying without a box)" SecSimulator
  ; A library already there that this installer did not put there is the
  ; box maker's: never replace it with the simulator.
  ReadRegDWORD $R0 HKLM "${UNINST_KEY}" "SimulatorInstalled"
  ${If} ${FileExists} "$INSTDIR\DllOrvaneCaller.dll"
  ${AndIf} $R0 != 1
    DetailPrint "Kept the existing DllOrvaneCaller.dll (not installed by this setup)."
  ${Else}
    SetOutPath "$INSTDIR"
    File "${BINDIR}\DllOrvaneCaller.dll"
    File "/oname=DllOrvaneCaller.sim" "${SCENARIO}"
    WriteRegDWORD HKLM "${UNINST_KEY}" "SimulatorInstalled" 1
  ${EndIf}
SectionEnd

Section "-settings"
  ${If} $Port != ""
    Push "Port"
    Call ValueExists
    Pop $R0
    ${If} $R0 == 1
      DetailPrint "Kept the existing setting Port."
    ${Else}
      WriteRegDWORD HKLM "${SETTINGS_KEY}" "Port" $Port
      DetailPrint "Setting Port = $Port"
    ${EndIf}
  ${EndIf}
  !insertmacro WriteNewText "CallHistoryFilePath" $HistoryFile
  !insertmacro WriteNewText "CallLogBaseURL" $CallLogUrl
  !insertmacro WriteNewText "StatusBaseURL" $StatusUrl
  !insertmacro WriteNewText "CallHistoryBaseURL" $HistoryUrl

  ; The service keeps a history file and writes its log only when the file
  ; already exists. Existing files are opened for append, never truncated.
  ReadRegStr $R1 HKLM "${SETTINGS_KEY}" "CallHistoryFilePath"
  ${If} $R1 != ""
  ${AndIfNot} ${FileExists} "$R1"
    ${GetParent} "$R1" $R2
    ${If} $R2 != ""
      CreateDirectory "$R2"
    ${EndIf}
    ClearErrors
    FileOpen $R3 "$R1" a
    ${IfNot} ${Errors}
      FileClose $R3
      DetailPrint "Created the empty call-history file $R1"
    ${Else}
      DetailPrint "Could not create the call-history file $R1"
    ${EndIf}
  ${EndIf}
  ${If} $CreateLog == 1
  ${AndIfNot} ${FileExists} "${LOG_FILE}"
    ClearErrors
    FileOpen $R3 "${LOG_FILE}" a
    ${IfNot} ${Errors}
      FileClose $R3
      DetailPrint "Created the diagnostic log ${LOG_FILE}"
    ${EndIf}
  ${EndIf}
SectionEnd

Section "-register and start"
  ${If} $ServiceExisted == 1
    ; Registered by an earlier install in this folder: keep its
    ; registration (and whatever account or recovery options were set).
    DetailPrint "The service ${SERVICE} is already registered."
  ${Else}
    DetailPrint "Registering the service ${SERVICE}."
    nsExec::ExecToLog '"$INSTDIR\CallerIDService.exe" /INSTALL /SILENT'
    Pop $R0
    ${If} $R0 != 0
      StrCpy $Failed 1
      MessageBox MB_ICONSTOP "The service could not be registered (exit code $R0). See README-windows.txt: the account ${SERVICE} must exist, and setup must run as an administrator." /SD IDOK
    ${EndIf}
  ${EndIf}
  ${If} $Failed == 0
  ${AndIf} $StartService == 1
    nsExec::ExecToLog 'sc start ${SERVICE}'
    Pop $R0
    Push "RUNNING"
    Call WaitForState
    Pop $R0
    ${If} $R0 == 1
      DetailPrint "The service ${SERVICE} is running."
    ${Else}
      StrCpy $Failed 1
      MessageBox MB_ICONEXCLAMATION "The service ${SERVICE} did not start. The Application event log (source ${SERVICE}) says why." /SD IDOK
    ${EndIf}
  ${EndIf}
  ${If} $Failed == 1
    SetErrorLevel 1
  ${EndIf}
SectionEnd

; ---------------------------------------------------------------------------
; Command line of silent installs

; Splits the command line into arguments the way Windows programs do
; (blanks outside double quotes separate, the quotes themselves are
; dropped), so /NAME="a b" and "/NAME=a b" both give a b. Pushes the rest
; of the first argument that starts with the prefix (case-insensitive) and
; clears the error flag, or pushes "" and sets it.
Function ArgumentValue
  Exch $R0 ; prefix
  Exch
  Exch $R1 ; command line
  Push $R2 ; position
  Push $R3 ; character
  Push $R4 ; argument so far
  Push $R5 ; inside quotes
  Push $R6 ; prefix length
  Push $R7 ; at the end
  StrLen $R6 $R0
  StrCpy $R2 0
  StrCpy $R4 ""
  StrCpy $R5 0
  ${Do}
    StrCpy $R3 $R1 1 $R2
    IntOp $R2 $R2 + 1
    ${If} $R3 == '"'
      IntOp $R5 1 - $R5
      ${Continue}
    ${EndIf}
    ${If} $R3 == ""
      StrCpy $R7 1 ; end of the command line
    ${ElseIf} $R3 == " "
    ${AndIf} $R5 == 0
      StrCpy $R7 0
    ${Else}
      StrCpy $R4 "$R4$R3"
      ${Continue}
    ${EndIf}
    ; An argument ends here.
    StrCpy $R3 $R4 $R6
    ${If} $R4 != ""
    ${AndIf} $R3 == $R0
      StrCpy $R0 $R4 "" $R6
      ClearErrors
      ${Break}
    ${EndIf}
    StrCpy $R4 ""
    ${If} $R7 == 1
      StrCpy $R0 ""
      SetErrors
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $R7
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; Reads /NAME=value into var ("" when absent).
!macro GetValueOption params name var
  Push ${params}
  Push "${name}"
  Call ArgumentValue
  Pop ${var}
!macroend

; Sets var to 1 when the switch is given, else 0.
!macro GetSwitch params name var
  Push ${params}
  Push "${name}"
  Call ArgumentValue
  Pop $R8
  ${If} ${Errors}
  ${OrIf} $R8 != ""
    StrCpy ${var} 0
  ${Else}
    StrCpy ${var} 1
  ${EndIf}
!macroend

Function .onInit
  ${GetParameters} $R9
  StrCpy $Port ""
  StrCpy $HistoryFile ""
  StrCpy $CallLogUrl ""
  StrCpy $StatusUrl ""
  StrCpy $HistoryUrl ""
  StrCpy $Failed 0
  !insertmacro GetValueOption $R9 "/PORT=" $Port
  !insertmacro GetValueOption $R9 "/HISTORYFILE=" $HistoryFile
  !insertmacro GetValueOption $R9 "/CALLLOGURL=" $CallLogUrl
  !insertmacro GetValueOption $R9 "/STATUSURL=" $StatusUrl
  !insertmacro GetValueOption $R9 "/HISTORYURL=" $HistoryUrl
  !insertmacro GetSwitch $R9 "/LOG" $CreateLog
  !insertmacro GetSwitch $R9 "/NOSTART" $R0
  IntOp $StartService 1 - $R0
  !insertmacro GetSwitch $R9 "/SIMULATOR" $R0
  ${If} $R0 == 1
    !insertmacro SelectSection ${SecSimulator}
  ${EndIf}
  Call CheckPort
  Pop $R0
  ${If} $R0 != ""
    MessageBox MB_ICONSTOP "$R0" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

; Pushes an error text for an unusable $Port, or "" (empty means the default).
Function CheckPort
  ${If} $Port == ""
    Push ""
    Return
  ${EndIf}
  IntOp $R0 $Port + 0
  ${If} "$R0" != "$Port"
  ${OrIf} $R0 < 1
  ${OrIf} $R0 > 65535
    Push "The port must be a number from 1 to 65535, not $\"$Port$\"."
    Return
  ${EndIf}
  Push ""
FunctionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} "CallerIDService.exe, registered and started as the service ${SERVICE}."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecSimulator} "A simulated DllOrvaneCaller.dll playing a demo scenario, for trying the service without a caller-ID box. Leave it out when the box maker's library is installed."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; ---------------------------------------------------------------------------
; Uninstaller: program files only. The settings key, the call-history file
; and the diagnostic log belong to the operator and survive.

Section "Uninstall"
  Call un.ServiceExists
  Pop $R0
  ${If} $R0 == 1
    Call un.StopService
    ; Only for a registered service: otherwise the executable shows its
    ; failure message even with /SILENT.
    nsExec::ExecToLog '"$INSTDIR\CallerIDService.exe" /UNINSTALL /SILENT'
    Pop $R0
    ${If} $R0 != 0
      DetailPrint "Removing the service failed (exit code $R0)."
      SetErrorLevel 1
    ${EndIf}
  ${EndIf}
  Delete /REBOOTOK "$INSTDIR\CallerIDService.exe"
  ReadRegDWORD $R0 HKLM "${UNINST_KEY}" "SimulatorInstalled"
  ${If} $R0 == 1
    Delete /REBOOTOK "$INSTDIR\DllOrvaneCaller.dll"
    Delete "$INSTDIR\DllOrvaneCaller.sim"
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINST_KEY}"
  DetailPrint "Kept: the settings under HKEY_LOCAL_MACHINE\${SETTINGS_KEY}, the call-history file and ${LOG_FILE}."
SectionEnd
