# Run by CPack after it made the package (CPACK_POST_BUILD_SCRIPTS): sets the
# mode of each member of each .deb's ar archive to 100644, which is what
# dpkg-deb writes, instead of what the umask of the build left on the files
# CPack put in it. Only the 8 bytes of each member header's mode field
# change; perl (Essential on Debian) does it in place.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND
      ${CPACK_BIDCLEAN_PERL} -e [=[
        my $f = shift;
        open(my $h, '+<:raw', $f) or die "$f: $!\n";
        my ($magic, $hdr);
        read($h, $magic, 8) == 8 && $magic eq "!<arch>\n" or die "$f: not an ar archive\n";
        my $at = 8;
        my $end = -s $h;
        while ($at < $end) {
          seek($h, $at, 0) && read($h, $hdr, 60) == 60 or die "$f: a member's header is cut\n";
          substr($hdr, 58, 2) eq "`\n" or die "$f: a member's header is damaged\n";
          (my $size = substr($hdr, 48, 10)) =~ s/ +$//;
          $size =~ /^[0-9]+$/ or die "$f: a member's size is no number\n";
          seek($h, $at + 40, 0) && print $h sprintf('%-8s', '100644') or die "$f: $!\n";
          $at += 60 + $size + $size % 2;
        }
        close($h) or die "$f: $!\n";
      ]=] ${deb}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the modes of ${deb}'s members could not be set")
  endif()
endforeach()
