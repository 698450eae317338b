% [x, y, clean] = noisy_sinc(n)  n points of sinc(x) = sin(pi x)/(pi x) on
% [-3, 3] with uniform noise of amplitude 0.1, from a fixed linear
% congruential generator, so that every run and every host sees the same data.
function [x, y, clean] = noisy_sinc(n)
  x = linspace(-3, 3, n);
  state = 12345;
  noise = zeros(n, 1);
  for i = 1:n
    state = mod(1103515245 * state + 12345, 2^31);
    noise(i) = 0.2 * (state / 2^31 - 0.5);
  end
  clean = ones(n, 1);
  nonzero = x ~= 0;
  clean(nonzero) = sin(pi * x(nonzero)) ./ (pi * x(nonzero));
  y = clean + noise;
end
