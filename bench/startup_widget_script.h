#pragma once
// The tool's window at start as a plain wish script, for the start-up benchmarks that
// measure the tool against plain Tk building the same widgets.

// Writes the widget tree of the running interpreter as a wish script (Tcl's own `list`
// quotes every value): every widget of the same class, the same geometry management,
// menu entries and window geometry, and, unless ::orvo_dump::defaults is set first, the
// options that differ from their defaults (callbacks left out) and the named fonts.
inline const char* kDumpScript = R"TCL(
namespace eval ::orvo_dump {
  variable defaults
  if {![info exists defaults]} { set defaults 0 }
  variable classes {
    Frame frame Toplevel toplevel Label label Button button Entry entry Text text
    Scrollbar scrollbar Menubutton menubutton Menu menu Radiobutton radiobutton
    Checkbutton checkbutton Listbox listbox Canvas canvas Labelframe labelframe
    Panedwindow panedwindow Scale scale Spinbox spinbox Message message
    TFrame ttk::frame TLabel ttk::label TButton ttk::button TEntry ttk::entry
    TCombobox ttk::combobox TNotebook ttk::notebook TScrollbar ttk::scrollbar
    TCheckbutton ttk::checkbutton TRadiobutton ttk::radiobutton TLabelframe ttk::labelframe
    TMenubutton ttk::menubutton TSeparator ttk::separator TProgressbar ttk::progressbar
    Treeview ttk::treeview TPanedwindow ttk::panedwindow TSpinbox ttk::spinbox TScale ttk::scale
  }
  variable standard_fonts {TkDefaultFont TkTextFont TkFixedFont TkMenuFont TkHeadingFont
    TkCaptionFont TkSmallCaptionFont TkIconFont TkTooltipFont}
  variable creation_only {-class -colormap -container -visual -screen -use}

  proc creatable {w} {
    variable classes
    set class [winfo class $w]
    if {[dict exists $classes $class]} { return [dict get $classes $class] }
    # A frame or toplevel with a class of its own.
    foreach {c cmd} {Frame frame Toplevel toplevel} {
      if {![catch {$w cget -class}] && [string equal [lindex [$w configure -class] 3] $c]} { return $cmd }
    }
    if {[winfo toplevel $w] eq $w} { return toplevel }
    return frame
  }

  proc options {w} {
    variable creation_only
    set create {}
    set later {}
    foreach entry [$w configure] {
      if {[llength $entry] != 5} continue
      lassign $entry name - - default value
      if {[string match *command $name] || $value eq $default} continue
      if {$name in $creation_only} { lappend create $name $value } else { lappend later $name $value }
    }
    return [list $create $later]
  }

  proc widget {w out} {
    variable defaults
    upvar $out lines
    lassign [options $w] create later
    if {$defaults} { set later {} }
    if {$w ne "."} {
      lappend lines [list [creatable $w] $w {*}$create]
      if {[llength $later]} { lappend lines [list $w configure {*}$later] }
    } else {
      if {[llength $later]} { lappend lines [list . configure {*}$later] }
    }
    if {[winfo class $w] eq "Menu" && [$w index end] ne "none"} {
      for {set i 0} {$i <= [$w index end]} {incr i} {
        set type [$w type $i]
        if {$type eq "tearoff"} continue
        set opts {}
        foreach entry [$w entryconfigure $i] {
          lassign $entry name - - default value
          if {$defaults || [string match *command $name] || $name eq "-menu" || $value eq $default} continue
          lappend opts $name $value
        }
        lappend lines [list $w add $type {*}$opts]
      }
    }
    if {[winfo class $w] in {Text}} {
      set content [$w get 1.0 end-1c]
      if {$content ne ""} {
        set state [$w cget -state]
        lappend lines [list $w configure -state normal] [list $w insert end $content] [list $w configure -state $state]
      }
    }
    foreach child [winfo children $w] { widget $child lines }
  }

  proc geometry {w out} {
    upvar $out lines
    set manager [winfo manager $w]
    if {$w ne "." && $manager in {grid pack place}} {
      lappend lines [list $manager configure $w {*}[$manager info $w]]
    }
    lassign [grid size $w] columns rows
    for {set c 0} {$c < $columns} {incr c} {
      lappend lines [list grid columnconfigure $w $c {*}[grid columnconfigure $w $c]]
    }
    for {set r 0} {$r < $rows} {incr r} {
      lappend lines [list grid rowconfigure $w $r {*}[grid rowconfigure $w $r]]
    }
    lappend lines [list grid propagate $w [grid propagate $w]] [list pack propagate $w [pack propagate $w]]
    foreach child [winfo children $w] { geometry $child lines }
  }

  proc script {} {
    variable standard_fonts
    set lines {}
    variable defaults
    foreach font [expr {$defaults ? {} : [font names]}] {
      if {$font in $standard_fonts} {
        lappend lines [list font configure $font {*}[font configure $font]]
      } else {
        lappend lines [list font create $font {*}[font configure $font]]
      }
    }
    lappend lines [list wm title . [wm title .]] [list wm minsize . {*}[wm minsize .]]
    lappend lines [list wm geometry . [wm geometry .]]
    widget . lines
    geometry . lines
    return [join $lines \n]
  }
}
::orvo_dump::script
)TCL";
