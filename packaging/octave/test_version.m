% kernel_trainers_version gives the version of the installed package.

%!test
%! packages = pkg('list', 'kernel-trainers');
%! assert(numel(packages), 1);
%! assert(kernel_trainers_version(), packages{1}.version);
%! assert(ischar(kernel_trainers_version()) && rows(kernel_trainers_version()) == 1);
